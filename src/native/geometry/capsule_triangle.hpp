// Capsule against one triangle from the exact closest features of its axis
// and the triangle: the declarations of capsule_triangle.cpp.
//
// The closest pair of the segment and the triangle is the best of a complete
// set of candidates, so no region is missed: each end point against the face
// (when its foot lies inside the triangle), and the segment against each
// edge (each end point of either segment projected onto the other, and the
// interior pair of the two lines). No absolute tolerance takes part; a
// triangle whose largest angle has a sine of at most
// sqrt(FLAT_TRIANGLE_SINE_SQUARED) counts as flat and is its three edges
// (a segment, or a point, when it is degenerate).
//
// Contact when the distance is below the radius: normal from the triangle's
// closest point towards the segment's, depth radius - distance, point the
// triangle's closest point.
//
// When the segment meets the triangle (it crosses the triangle's plane inside
// the triangle, or its computed distance is exactly zero) there is always a
// contact: the least overlap of segment and triangle over the face normal and
// the three directions axis x edge (the faces of their Minkowski difference,
// so that this is their exact penetration depth); the capsule is pushed along
// the winning direction, the depth is radius + that overlap and the point is
// where the axis crosses the plane (or the closest triangle point when it
// does not cross it). Candidates are tried in a fixed order, face normal
// before edges, +u before -u, and only a strictly smaller overlap replaces
// the current one.
#ifndef RAVO_PHYSICS_CAPSULE_TRIANGLE_HPP
#define RAVO_PHYSICS_CAPSULE_TRIANGLE_HPP

#include "geometry.hpp"

namespace ravo {

// The triangle's feature on which a contact's triangle point lies. Edge k
// runs from vertex k to vertex k + 1 (mod 3).
constexpr int kFeatureFace = 0;
constexpr int kFeatureEdge = 1;    // kFeatureEdge + k for edge k
constexpr int kFeatureVertex = 4;  // kFeatureVertex + k for vertex k

// One contact of a capsule with a triangle.
struct TriangleContact {
    double point[3];   // on the triangle
    double normal[3];  // unit, from the triangle towards the capsule
    double depth;      // > 0 for a contact found by distance
    int feature;       // kFeatureFace, kFeatureEdge + k or kFeatureVertex + k; for
                       // a segment meeting the triangle, the winning direction:
                       // the face normal (kFeatureFace) or axis x edge k (kFeatureEdge + k)
    int pierced;       // 1 when the segment meets the triangle, else 0
    // The same contact as a face contact, for a mesh that finds the closest
    // feature to be an internal edge or vertex: the unit face normal on the
    // side where the larger part of the axis lies (the sign of the sum of the
    // end points' heights, +winding when it is zero) and the depth along it,
    // radius minus the height of the segment's closest point on that side;
    // for a segment meeting the triangle, the least overlap over the face
    // normal alone (which picks the same side). A flat triangle has no face:
    // face_normal is zero and face_depth is depth.
    double face_normal[3];
    double face_depth;
};

// The exact contact of capsule cap with triangle (v0, v1, v2). Returns 1 and
// fills out for a contact, else returns 0 and leaves out unwritten. A
// negative or NaN radius gives no contact.
int _capsule_triangle_exact(const Capsule& cap, const double* v0, const double* v1,
                            const double* v2, TriangleContact* out);

}  // namespace ravo

#endif  // RAVO_PHYSICS_CAPSULE_TRIANGLE_HPP
