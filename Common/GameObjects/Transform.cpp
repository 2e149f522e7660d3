#include "Common/GameObjects/Transform.h"

#include "Common/Debug/Debug.h"
#include "Common/Scene/SceneGraph.h"

// Widened to 64 bits before the shift: a 32-bit shift by 32 would lose the server id.
Transform::Transform(uint32_t serverid, uint32_t objectid)
    : Transform((static_cast<uint64_t>(serverid) << 32) | objectid) {}

Transform::Transform(uint64_t id) : id(id), parent(nullptr) { init(); }

Transform::~Transform() = default;

void Transform::realDraw() {}

void Transform::realUpdate(float dt) { position += velocity * dt; }

void Transform::init() {
    parent = nullptr;
    children.clear();
    curScale = Vector3(1, 1, 1);
    type = SceneGraphType::Undefined;
}

void Transform::update(float dt) {
    realUpdate(dt);
    // Children attached during the walk (to this node) are updated too, after the others: a list's
    // iterators survive push_back, and its end is a fixed sentinel that new nodes go before.
    for (Transform* child : children)
        child->update(dt);
}

void Transform::attach(Transform* t) {
    if (t == nullptr) {
        DebugPrint("Trying to attach null transform\n");
        return;
    }
    SceneGraph* root = SceneGraph::getInstance();
    if (this != root)
        DebugPrint("Attaching transform to other transform.. not the scenegraph\n");
    t->parent = this;
    children.push_back(t);
    root->addTransformToType(t, t->type);
}

void Transform::destroyChildren() {
    for (Transform* child : children) {
        DebugPrint("Destroying child %llu\n", static_cast<unsigned long long>(child->id));
        child->destroyChildren();
        delete child;
    }
    children.clear();
}

void Transform::translate(Vector3 diff) { position += diff; }

void Transform::translate(float x, float y, float z) { translate(Vector3(x, y, z)); }

void Transform::scale(Vector3 s) {
    curScale.x *= s.x;
    curScale.y *= s.y;
    curScale.z *= s.z;
}

void Transform::scale(float x, float y, float z) { scale(Vector3(x, y, z)); }

void Transform::rotate(Quaternion q) { orientation = orientation * q; }

void Transform::rotate(float angle, Vector3 axis) { rotate(Quaternion::FromAxisAngle(angle, axis)); }

SceneGraphType::SceneGraphType Transform::getType() const { return type; }

Matrix3 Transform::getRotationMatrix() const { return orientation.toRotationMatrix(); }
