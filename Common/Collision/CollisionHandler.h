#pragma once

#include <list>

class Transform;

// The collision step's pair test.
class CollisionHandler {
public:
    // Tests every element of l1 (outer loop) against every element of l2 (inner loop), both in list
    // order, and for each touching pair calls the response of the l1 object and then that of the l2
    // object. The elements must be CollisionObjects. Nothing happens when either list is NULL or l1
    // is empty. Passing one list twice tests each object against itself and each pair in both orders.
    //
    // The pairs that touch and the order of their responses are exactly those of the nested loops;
    // only pairs that cannot touch are skipped. For that the lists, positions and colliders are read
    // once at the start of the call, so a response must not move an object, change a collider or
    // add to or remove from a list (the responses of the game objects only queue messages and
    // removals, which take effect after the collision step). Debug builds stop the process with an
    // assertion when a response has done so.
    static void handleCollissionsBetween(std::list<Transform*>* l1, std::list<Transform*>* l2);
};
