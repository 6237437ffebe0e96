// Capsule contacts: capsule against sphere, capsule and oriented box.
//
// A capsule is the segment p0-p1 swept by a ball of radius r (ravo::Capsule).
// Every routine fills a ravo::Manifold and returns its count; with no contact
// it returns 0 and writes nothing. The normal points from the capsule (A)
// towards the other body (B); depths are measured along it.
//
// - _capsule_sphere: one point. The closest point of the segment to the
//   sphere centre, then the sphere rule (_sphere_sphere) on a sphere of the
//   capsule's radius there: the point is the middle of the overlap, exactly
//   touching is no contact.
// - _capsule_capsule: the closest points of the two segments, then the sphere
//   rule; two points (the ends of the overlap, each with its own depth) when
//   the axes are parallel within CAPSULE_PARALLEL_SINE_SQUARED and their
//   projections overlap.
// - _capsule_box: the closest point of the segment, then the sphere rule of
//   _sphere_box (point on the box, exactly touching is a contact); two points
//   when that closest point lies on a face (CAPSULE_FACE_SINE_SQUARED): the
//   segment clipped to the face, each end with its own depth; over an edge,
//   an axis parallel to it (CAPSULE_PARALLEL_SINE_SQUARED) is clipped to the
//   edge likewise. A segment that
//   meets the box leaves through the face of least overlap (over the three
//   face directions): up to two points, the segment clipped to that face.
//
// Where the closest point of a segment is one of its end points (end caps, and
// every zero-length segment), the result is bit for bit the sphere routine's
// on that end point; see each routine.
//
// Where capsule-sphere and capsule-capsule closest points are close against
// the coordinates (CAPSULE_SHORT_OFFSET_SQUARED), the offset between them is
// recomputed without cancellation (or, for two crossing axes, the normal
// taken across them), so that the normal keeps its precision there; the
// sphere routine's bits are then those of the recomputed offset.
#ifndef RAVO_PHYSICS_CAPSULE_PAIRS_HPP
#define RAVO_PHYSICS_CAPSULE_PAIRS_HPP

#include "geometry.hpp"

namespace ravo {

// At most this many points per capsule contact.
constexpr int CAPSULE_MAX_POINTS = 2;

int _capsule_sphere(const Capsule& a, const Sphere& b, Manifold* out);

int _capsule_capsule(const Capsule& a, const Capsule& b, Manifold* out);

int _capsule_box(const Capsule& a, const Box& b, Manifold* out);

// _capsule_box from the closest point of the axis on, for an axis of positive
// length that the miss screen let through: l0 and l1, the capsule's ends in
// the box frame (dl = l1 - l0); t, the parameter of the axis point closest to
// the box; v, the box-frame offset to that point from the box, and dist, its
// length; each as _capsule_box computes it. _capsule_box ends with this call,
// and the AVX2 lanes, which compute those values for four pairs at once,
// hand each pair on to it.
int _capsule_box_from_closest(const Capsule& a, const Box& b, const double* l0,
                              const double* l1, const double* dl, double t, const double* v,
                              double dist, Manifold* out);

// The relative margin of _capsule_box's miss screens (capsule_pairs.cpp): a
// local screening bound, not a tolerance, shared with the AVX2 lanes.
constexpr double SCREEN_GAP_RELATIVE = 1e-12;

}  // namespace ravo

#endif  // RAVO_PHYSICS_CAPSULE_PAIRS_HPP
