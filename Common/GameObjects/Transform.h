#pragma once

#include <cstdint>
#include <list>

#include "Common/Math/Matrix3.h"
#include "Common/Math/Quaternion.h"
#include "Common/Math/Vector3.h"

// The kind of an object: Transform::type, the key of the scene graph's per-kind lists and the
// objectType sent to peers. Billboard is never created.
namespace SceneGraphType {
enum SceneGraphType { Undefined = -1, Player = 0, Projectile = 1, Billboard = 2, MotherShip = 3 };
}

// The side of a ship, player or projectile.
namespace Team {
enum Team { None = -1, Red = 0, Blue = 1 };
}

// The scene node every object of the world derives from: id, kind, pose, motion and place in the
// tree. A node owns its children. Main thread only.
//
// Object ids: an object this server creates gets (server id << 32) | counter; an object that arrives
// from a peer keeps its id; id 0 is the scene root's and the mother ships', which are never removed.
class Transform {
public:
    Transform(uint32_t serverid, uint32_t objectid);
    explicit Transform(uint64_t id);
    // Frees only the list of children, not the children: deleting them is destroyChildren's job.
    virtual ~Transform();

    virtual void realDraw();
    // The node's own per-frame behaviour, dt in seconds. Here: dead reckoning.
    virtual void realUpdate(float dt);

    // Back to an unattached node of unknown kind and unit scale; keeps id and pose.
    void init();

    // Runs this node's realUpdate, then updates each child in attach order. Nodes attached while the
    // walk runs (a projectile fired in a player's update) are reached in the same walk.
    void update(float dt);

    // Makes t a child of this node and registers it with the scene graph by its current type and id,
    // so both must be final before the call.
    void attach(Transform* t);

    // Deletes all children, depth first. Leaves the scene graph's lists and id map alone.
    void destroyChildren();

    void translate(Vector3 diff);
    void translate(float x, float y, float z);
    void scale(Vector3 s);
    void scale(float x, float y, float z);
    void rotate(Quaternion q);
    void rotate(float angle, Vector3 axis);  // angle in radians
    SceneGraphType::SceneGraphType getType() const;
    Matrix3 getRotationMatrix() const;

    uint64_t id;
    SceneGraphType::SceneGraphType type;
    Vector3 position;
    Vector3 curScale;
    Vector3 velocity;     // units per second
    Quaternion orientation;  // local frame to world frame
    Transform* parent;
    // A list so that appending while update() walks it invalidates nothing.
    std::list<Transform*> children;

    // A node is one object of the world; copying it would duplicate its id and its children.
    Transform(const Transform&) = delete;
    Transform& operator=(const Transform&) = delete;
};
