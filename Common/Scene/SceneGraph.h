#pragma once

#include <cstdint>
#include <list>
#include <utility>

#include <boost/unordered_map.hpp>

#include "Common/GameObjects/Transform.h"

typedef boost::unordered_map<int64_t, Transform*> map64;

// The world: the root node every object is attached to, and the registry that finds objects by kind
// and by id. It also owns the deferred removal of objects: requests collect during the frame and are
// carried out once, at its end, so pointers taken from it stay valid until then. Main thread only.
class SceneGraph : public Transform {
public:
    static SceneGraph* getInstance();

    // The live list of attached objects of that kind, in attach order; NULL while no object of that
    // kind was ever attached (afterwards the list stays, possibly empty).
    std::list<Transform*>* getListOfType(SceneGraphType::SceneGraphType type);
    Transform* getOBjectById(int64_t id);

    // Registers t in the list of its kind and maps its id to it (called by Transform::attach).
    void addTransformToType(Transform* t, SceneGraphType::SceneGraphType type);

    // Requests t's removal at the end of the frame. Objects with id 0 are never removed; a second
    // request in the same frame changes nothing. Peers are not told.
    void addToRemoveList(Transform* t);
    void addToRemoveList(std::list<Transform*>* removeFromList, Transform* t);
    // Unlinks, unregisters and deletes every requested object, in request order.
    void applyRemoveList();

    // The players this server owns, and the replicas of other servers' players (0 while no player
    // was ever attached).
    unsigned int numberOfPlayers();
    unsigned int numberOfReplicas();


    // Removal requests grouped by the children list that holds the objects, in order of first request.
    std::list<std::pair<std::list<Transform*>*, std::list<Transform*>>> removeList;
    // Every requested object, in request order, each once.
    std::list<Transform*> removeList2;
    // One list per kind, created at the first attach of that kind and never dropped.
    std::list<std::pair<SceneGraphType::SceneGraphType, std::list<Transform*>>> typeLists;
    // Every attached object by id. Both mother ships have id 0: the entry refers to the last attached.
    map64 objectIDMap;

private:
    SceneGraph();
    ~SceneGraph() override;  // never runs: the scene graph lives as long as the process

    void deleteRemovedObject(Transform* t);
    unsigned int countPlayers(bool replicas);
};
