#include "Common/Scene/SceneGraph.h"

#include <algorithm>

#include "Common/Debug/Debug.h"
#include "Common/Debug/LogLimiter.h"
#include "Common/GameObjects/Player.h"
#include "Common/Network/Network.h"

namespace {

// A server peer's ObjectDestroy for id 0 names a mother ship, as often as it is sent.
LogLimiter& idZeroLog = *new LogLimiter;

// Erases the first element of `list` that is `t`, if there is one.
void eraseFirst(std::list<Transform*>& list, Transform* t) {
    auto it = std::find(list.begin(), list.end(), t);
    if (it != list.end())
        list.erase(it);
}

}  // namespace

SceneGraph* SceneGraph::getInstance() {
    // Created on first use, thread-safely, and never destroyed.
    static SceneGraph* instance = new SceneGraph();
    return instance;
}

SceneGraph::SceneGraph() : Transform(static_cast<uint64_t>(0)) {}

SceneGraph::~SceneGraph() {
    destroyChildren();
    DebugPrint("Scenegraph Deleted\n");
}

std::list<Transform*>* SceneGraph::getListOfType(SceneGraphType::SceneGraphType type) {
    for (auto& kind : typeLists)
        if (kind.first == type)
            return &kind.second;
    return nullptr;
}

Transform* SceneGraph::getOBjectById(int64_t id) {
    auto it = objectIDMap.find(id);
    return it == objectIDMap.end() ? nullptr : it->second;
}

void SceneGraph::addTransformToType(Transform* t, SceneGraphType::SceneGraphType type) {
    std::list<Transform*>* list = getListOfType(type);
    if (list != nullptr)
        list->push_back(t);
    else
        typeLists.emplace_back(type, std::list<Transform*>{t});
    objectIDMap[static_cast<int64_t>(t->id)] = t;
}

void SceneGraph::addToRemoveList(Transform* t) {
    std::list<Transform*>* removeFromList = &children;
    if (t->parent == nullptr) {
        DebugPrint("Trying to remove element without parent\n");
    } else if (t->parent != this) {
        DebugPrint("Trying to remove element which is not direct child of the root\n");
        removeFromList = &t->parent->children;
    }
    addToRemoveList(removeFromList, t);
}

void SceneGraph::addToRemoveList(std::list<Transform*>* removeFromList, Transform* t) {
    if (t->id == 0) {
        idZeroLog.log(LogType::Error, "trying to remove element with id 0\n");
        return;
    }
    if (std::find(removeList2.begin(), removeList2.end(), t) != removeList2.end())
        return;
    auto group = std::find_if(removeList.begin(), removeList.end(),
                              [removeFromList](const auto& g) { return g.first == removeFromList; });
    if (group == removeList.end())
        group = removeList.emplace(removeList.end(), removeFromList, std::list<Transform*>());
    group->second.push_back(t);
    removeList2.push_back(t);
}

void SceneGraph::applyRemoveList() {
    // Unlink everything first, so no object is deleted while a list that holds it is still to be
    // edited.
    for (auto& group : removeList)
        for (Transform* t : group.second)
            eraseFirst(*group.first, t);
    for (Transform* t : removeList2)
        deleteRemovedObject(t);
    removeList.clear();
    removeList2.clear();
}

void SceneGraph::deleteRemovedObject(Transform* t) {
    if (t->type != SceneGraphType::Undefined) {
        std::list<Transform*>* kind = getListOfType(t->type);
        if (kind != nullptr)
            eraseFirst(*kind, t);
    }
    // Another object may have taken over the id meanwhile (a replica arriving for an id that this
    // server gave up): its entry must stay.
    auto entry = objectIDMap.find(static_cast<int64_t>(t->id));
    if (entry != objectIDMap.end() && entry->second == t)
        objectIDMap.erase(entry);
    t->destroyChildren();
    // A player is also its client's peer: the networking layer forgets it (its send queues and its
    // place among the players waiting for a client) before the object goes.
    if (t->type == SceneGraphType::Player)
        Network::getInstance()->wantToDeleteEndpoint(static_cast<Player*>(t));
    delete t;
}

unsigned int SceneGraph::numberOfPlayers() { return countPlayers(false); }

unsigned int SceneGraph::numberOfReplicas() { return countPlayers(true); }

unsigned int SceneGraph::countPlayers(bool replicas) {
    std::list<Transform*>* players = getListOfType(SceneGraphType::Player);
    if (players == nullptr)
        return 0;
    unsigned int count = 0;
    for (Transform* t : *players)
        if (static_cast<Player*>(t)->isReplica() == replicas)
            count++;
    return count;
}
