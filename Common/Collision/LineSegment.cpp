/*
 * Lets a segment test itself against a sphere through the sphere's own test.
 */
#include "Common/Collision/LineSegment.h"

#include "Common/Collision/Sphere.h"

bool LineSegment::collidesWith(Sphere* sphere) { return Sphere::sphereLineSegment(sphere, this); }
