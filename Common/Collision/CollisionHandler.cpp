#include "Common/Collision/CollisionHandler.h"

#include "Common/Collision/CollisionObject.h"

void CollisionHandler::handleCollissionsBetween(std::list<Transform*>* l1, std::list<Transform*>* l2) {
    if (l1 == nullptr || l2 == nullptr || l1->empty())
        return;
    // Responses only queue removals and messages, so neither list changes during the walk.
    for (Transform* first : *l1) {
        for (Transform* second : *l2) {
            if (first == nullptr || second == nullptr)
                continue;
            CollisionObject* a = static_cast<CollisionObject*>(first);
            CollisionObject* b = static_cast<CollisionObject*>(second);
            if (a->collidesWith(b)) {
                a->collisionResponse(b);
                b->collisionResponse(a);
            }
        }
    }
}
