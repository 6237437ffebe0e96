// Geometry of the contact tests: plain functions over plain doubles.
//
// Nothing here touches the interpreter, allocates or throws. Every formula is
// evaluated in the order written (sums of three terms left to right, x then
// y then z) and the sources are compiled without floating-point contraction,
// so results are reproducible bit for bit.
#ifndef RAVO_PHYSICS_GEOMETRY_HPP
#define RAVO_PHYSICS_GEOMETRY_HPP

#include <cmath>
#include <cstddef>

namespace ravo {

// Three contiguous doubles (x, y, z): a centre, half-extents, a point, a direction.
using Vec3 = double[3];
// Nine contiguous doubles, row-major: element (i, j) at 3*i + j. Column j is
// the world direction of the box's local axis j.
using Mat3 = double[9];

// ---- tolerances ----------------------------------------------------------------
// Absolute constants, never scaled by the size of the shapes. collide.py holds
// the same table under the same names, with the same meanings and units
// (tests/test_structure.py compares the two). The tests read this block, so
// keep one `constexpr double NAME = value;` per line.

// Squared length (length^2): a sum of squares strictly between these two is
// trusted to its square root; outside, underflow or overflow may have eaten
// its precision and the length is recomputed with hypot.
constexpr double LENGTH_SQUARED_MIN = 1e-280;
constexpr double LENGTH_SQUARED_MAX = 1e280;
// Length: a difference vector this short or shorter gives no usable direction,
// so a fixed fallback normal is used (sphere tests, capsule contact normal),
// and a sphere centre this close to a box counts as inside it.
constexpr double MIN_DIRECTION_LENGTH = 1e-9;
// Squared length of the cross product of two unit box axes (no unit): at or
// below it the two edges are taken as parallel and give no separating axis.
constexpr double PARALLEL_AXES_CROSS_SQUARED = 1e-18;
// Length: a clipped point up to this far above the contact plane still
// touches; it is moved onto the plane with depth 0.
constexpr double ABOVE_PLANE_MAX = 1e-6;
// Length: the starting least overlap, above the overlap of any real box pair.
constexpr double OVERLAP_CEILING = 1e300;
// Squared length (length^2): a segment this short or shorter is a point at
// its start.
constexpr double POINT_SEGMENT_LENGTH_SQUARED = 1e-9;
// Squared length of the cross product of two segment directions (length^4):
// at or below it the segments are taken as parallel.
constexpr double PARALLEL_SEGMENTS_CROSS_SQUARED = 1e-9;
// Length of the triangle's edge cross product (length^2, twice its area): at
// or below it the triangle has no usable plane and is skipped.
constexpr double DEGENERATE_FACE_LENGTH = 1e-9;
// Squared length (length^2): an end point's foot farther than this from the
// triangle's closest point lies outside the triangle.
constexpr double FOOT_OUTSIDE_DISTANCE_SQUARED = 1e-18;
// Length: the starting face-contact reach, below any real one.
constexpr double NO_REACH = -1e300;
// Squared length (length^2): the starting closest distance, above any real one.
constexpr double NO_DISTANCE_SQUARED = 1e300;

inline double _dot3(const double* a, const double* b) {
    return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
}

inline double _length3(double x, double y, double z) {
    const double ss = (x * x + y * y) + z * z;
    if (ss > LENGTH_SQUARED_MIN && ss < LENGTH_SQUARED_MAX) {
        return std::sqrt(ss);
    }
    return std::hypot(std::hypot(x, y), z);
}

// ---- sphere tests (sphere.cpp) ---------------------------------------------
// Each returns the contact count, 0 or 1. With a contact it writes the
// reported normal (3), the contact point (3) and the depth; otherwise nothing.

int _sphere_sphere(const double* ca, double ra, const double* cb, double rb,
                   double* normal, double* point, double* depth);

int _sphere_box(const double* cs, double rs, const double* cb, const double* Rb,
                const double* hb, double* normal, double* point, double* depth);

// ---- box-box chain (box_box.cpp) -------------------------------------------

// Separating-axis search. Returns 0 when an axis separates the boxes (nothing
// written), else the count from _clip after writing out_normal.
int _box_box(const double* ca, const double* Ra, const double* ha,
             const double* cb, const double* Rb, const double* hb,
             double* out_normal, double* out_pts, double* out_depths);

// Builds the manifold (1 to 4 points) for boxes that no axis separates.
int _clip(const double* ca, const double* Ra, const double* ha,
          const double* cb, const double* Rb, const double* hb,
          const double* normal, double depth, double* out_pts, double* out_depths);

// The box axis whose column is most nearly along direction; its side goes to *sign.
int _face_axis(const double* R, const double* direction, double* sign);

// The four corners of a face, in order around it, into verts[0..11].
void _face_vertices(const double* c, const double* R, const double* half,
                    int axis, double sign, double* verts);

// Reduces nc (1 to 16) candidates to at most four; returns the count written.
int _reduce(const double* allpts, const double* alldep, int nc,
            double* out_pts, double* out_depths);

// ---- capsule-triangle code (capsule.cpp) -----------------------------------

// The point of triangle (a, b, c) closest to p.
void _closest_on_tri(const double* p, const double* a, const double* b,
                     const double* c, double* out);

// A closest pair between segments p1-q1 (out1) and p2-q2 (out2).
void _closest_seg_seg(const double* p1, const double* q1, const double* p2,
                      const double* q2, double* out1, double* out2);

// One capsule (axis c0-c1, radius) against n triangles laid out as n x 3 x 3
// doubles. Writes hit[i] for every triangle; row i of points and normals
// (rows points_row and normals_row doubles apart) and depths[i] only for hits.
void _capsule_triangles(const double* c0, const double* c1, double radius,
                        const double* verts, std::ptrdiff_t n,
                        unsigned char* hit,
                        double* points, std::ptrdiff_t points_row,
                        double* normals, std::ptrdiff_t normals_row,
                        double* depths);

}  // namespace ravo

#endif  // RAVO_PHYSICS_GEOMETRY_HPP
