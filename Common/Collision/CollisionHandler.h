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
    static void handleCollissionsBetween(std::list<Transform*>* l1, std::list<Transform*>* l2);
};
