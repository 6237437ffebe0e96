// Sphere against one triangle, box against one triangle.
//
// The triangle is three vertex pointers (v0, v1, v2); its winding vector is
// (v1 - v0) x (v2 - v0). Every normal points from the triangle towards the
// other shape (the direction that shape is pushed out), and every contact
// point lies on the triangle. Touching exactly is not contact. A triangle
// whose winding vector is at most SLIVER_SINE times its longest edge squared
// is a sliver: it has no face of its own and answers as its three edges do
// (a segment or a point), never skipped.
#ifndef RAVO_PHYSICS_SHAPE_TRIANGLE_HPP
#define RAVO_PHYSICS_SHAPE_TRIANGLE_HPP

#include "geometry.hpp"

namespace ravo {

// Returns 0 or 1. With a contact writes the normal (3), the triangle's point
// closest to the centre (3) and the depth radius - distance; otherwise
// nothing. A centre whose foot on the plane lies inside the triangle (edges
// included) takes the unit winding normal when it is on the winding side or
// on the plane itself (height +0.0 or -0.0), its opposite below. A centre
// within SHAPE_DIRECTION_RELATIVE of the size from an edge or vertex of the
// boundary takes the unit winding normal too (of a sliver: (0, 0, 1) when
// its winding vector is zero).
int _sphere_triangle(const Sphere& s, const double* v0, const double* v1, const double* v2,
                     double* normal, double* point, double* depth);

// Separating-axis test over the triangle's normal (not for a sliver), the
// box's three axes and the nine crosses of box axes with triangle edges (not
// for a pair within BOX_TRIANGLE_PARALLEL_SINE_SQUARED of parallel). The
// least overlap wins; ties keep the earlier axis, and an edge cross displaces
// a face axis only when its overlap is smaller by EDGE_AXIS_MARGIN_RELATIVE of
// the size. Returns 0 when an axis separates (nothing written), else the
// count 1 to 4 after writing out->normal, out->points and out->depths:
//   triangle face: the box face most against the normal clipped to the
//     triangle's prism, points projected on the triangle's plane with their
//     own depths below it;
//   box face: the triangle clipped to that face's side planes, each point
//     with its own depth under the face;
//   edge cross: one point, the triangle edge's point closest to the box
//     edge, with the least overlap as depth.
// More than four face points are reduced to four (the deepest first, then
// each next the farthest from those kept); a face contact whose clip keeps
// no point below gives one point, the deepest vertex of the incident side,
// at the least overlap.
int _box_triangle(const Box& b, const double* v0, const double* v1, const double* v2,
                  Manifold* out);

// The same with every contact on the triangle's face normal, for meshes whose
// edges are taken as internal (a floor, a terrain): when the test above finds
// contact and the triangle is no sliver, the normal is the unit winding
// normal on the side of the centre (a centre on the plane: the winding side),
// and the depth is taken along it: radius - |height| for the sphere (the
// point stays the closest point), the overlap along it for the box, whose
// points are then the triangle-face clip.
int _sphere_triangle_face(const Sphere& s, const double* v0, const double* v1,
                          const double* v2, double* normal, double* point, double* depth);
int _box_triangle_face(const Box& b, const double* v0, const double* v1, const double* v2,
                       Manifold* out);

// Between the two, for a mesh with internal edges: `active` holds a bit per
// edge (bit k: edge k, from vertex k to vertex k + 1, is active; a vertex is
// active when one of its two edges is). A contact whose closest feature on
// the triangle is inactive takes the face rule above, any other the plain
// test's result:
//   sphere: the closest point's feature, an edge, or a vertex when the
//     closest point is an end of its edge (parameter exactly 0 or 1); a
//     contact inside the face has the face normal either way;
//   box: an edge cross's triangle edge, or a box-face contact's triangle
//     vertex deepest into the box (the first of equals); a triangle-face
//     contact is on the face normal already and keeps its result.
// Mask 7 gives _sphere_triangle's and _box_triangle's results bit for bit,
// mask 0 the _face forms'; higher bits are ignored. A sliver has no face and
// keeps the plain result.
int _sphere_triangle_edges(const Sphere& s, const double* v0, const double* v1,
                           const double* v2, unsigned active, double* normal, double* point,
                           double* depth);
int _box_triangle_edges(const Box& b, const double* v0, const double* v1, const double* v2,
                        unsigned active, Manifold* out);

}  // namespace ravo

#endif  // RAVO_PHYSICS_SHAPE_TRIANGLE_HPP
