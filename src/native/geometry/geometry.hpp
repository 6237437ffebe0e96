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
// The routines declare their own scratch with these types. Their parameters
// stay `const double*`: callers hand them places inside larger buffers (a
// row of the caller's array, a corner of a polygon, a vertex of triangle i),
// which a reference to a Vec3 or Mat3 could name only through a cast.

// ---- tolerances ----------------------------------------------------------------
// Absolute constants, never scaled by the size of the shapes, except the
// ratios marked "no unit" (the capsule pairs'). collide.py holds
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
// Squared sine (no unit) of a triangle's largest angle at or below which the
// exact capsule contact takes the triangle as flat: its plane is not trusted
// and it is its three edges (a segment, or a point, when degenerate).
constexpr double FLAT_TRIANGLE_SINE_SQUARED = 1e-16;
// Ratio (no unit): a triangle whose winding vector is at most this times its
// longest edge squared (about the sine of its smallest angle times its
// shortest-to-longest edge ratio) is a sliver: it has no face for the sphere
// and box tests, which take it as its three edges.
constexpr double SLIVER_SINE = 1e-10;
// Ratio (no unit): a sphere centre closer than this times the size (longest
// edge plus radius) to the triangle's boundary gives no direction of its own
// and takes the winding normal.
constexpr double SHAPE_DIRECTION_RELATIVE = 1e-12;
// Ratio (no unit): an edge-cross axis displaces a face axis of the box and
// triangle test only when its overlap is smaller by this times the size
// (longest edge plus the sum of the half-extents).
constexpr double EDGE_AXIS_MARGIN_RELATIVE = 1e-12;
// Squared sine (no unit): a box axis and a triangle edge whose cross product
// squared is at most this times the edge's length squared are parallel and
// give no separating axis.
constexpr double BOX_TRIANGLE_PARALLEL_SINE_SQUARED = 1e-18;
// No unit: the stable box-box manifold keeps its best face axis unless an
// edge axis overlaps less by more than this fraction of the face overlap's
// magnitude (plus STABLE_EDGE_ABSOLUTE). In a resting face contact the edge
// axes overlap within rounding and small tilts of the face axis; taking one
// would tilt the normal and collapse the points to one.
constexpr double STABLE_EDGE_RELATIVE = 0.05;
// No unit, a fraction of the smaller of the two boxes' largest half-extents (times
// it, a length): the part of an edge axis's required lead that does not shrink
// with the overlap, so that a contact just touching still keeps its face.
constexpr double STABLE_EDGE_ABSOLUTE = 1e-3;
// No unit: B's best face axis replaces A's as the reference only when its
// overlap is smaller by more than this fraction of A's overlap's magnitude
// (plus STABLE_FACE_ABSOLUTE), so that two nearly parallel faces (a resting
// stack) keep one reference box from frame to frame, and with it the ids.
constexpr double STABLE_FACE_RELATIVE = 0.02;
// No unit, a fraction of the smaller of the two boxes' largest half-extents: the part
// of B's required lead that does not shrink with the overlap.
constexpr double STABLE_FACE_ABSOLUTE = 5e-4;
// No unit, a fraction of the smaller of the two boxes' largest half-extents: clipped
// points whose depths are within this of the deepest count as deepest when
// the stable manifold keeps four of them, so that depths differing only by
// rounding or pose noise do not pin a poorly placed corner.
constexpr double STABLE_DEEPEST_TIE = 1e-5;
// No unit (the squared length of the cross product of two unit box axes):
// above it the stable manifold takes an edge axis's reach from the dot
// products of the two boxes' axes; at or below it (axes within about 1e-3 rad
// of parallel) it projects the boxes on the unit axis, since those dot
// products carry the rotations' rounding and drift magnified by the inverse
// length.
constexpr double STABLE_EDGE_NEAR_PARALLEL_SQUARED = 1e-6;
// Squared sine of the angle between two capsule axes (no unit, so relative
// to the capsules' size): at or below it, |d1 x d2|^2 <= this * |d1|^2 |d2|^2,
// the axes are parallel and overlapping projections give two contact points.
constexpr double CAPSULE_PARALLEL_SINE_SQUARED = 1e-12;
// Squared ratio (no unit, so relative to the distance): the offset from the
// box's closest point to the capsule axis lies on a face when its squared part
// across that face's normal is at most this times its squared part along it;
// the capsule then lies on the face and its segment is clipped to it.
constexpr double CAPSULE_FACE_SINE_SQUARED = 1e-12;
// Squared ratio (no unit, so relative to the capsule's axis length): two
// points of a capsule-box manifold closer than this times the axis length
// squared are one spot, and only the deeper is kept.
constexpr double CAPSULE_SAME_SPOT_SQUARED = 1e-12;
// Squared ratio (no unit, so relative to the operands' size): a capsule
// pair's closest-point offset whose squared length is below this times the
// squared size of the numbers it is the difference of (the squared axis
// lengths plus the squared distance from the origin of the closest point on
// the segment, or on A's axis for two capsules) has lost digits to
// cancellation; it is recomputed without rounding the difference
// (capsule_pairs.cpp). Above it the rounded offset leaves the normal within
// about 3e-14 rad (the most over 9,000 pairs at the bound, against the
// exact offset).
constexpr double CAPSULE_SHORT_OFFSET_SQUARED = 1e-4;

// ---- small helpers shared by the geometry sources --------------------------------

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

// out = a - b, componentwise.
inline void _sub3(const double* a, const double* b, double* out) {
    out[0] = a[0] - b[0];
    out[1] = a[1] - b[1];
    out[2] = a[2] - b[2];
}

// out = -a, componentwise: a zero component becomes -0.0.
inline void _neg3(const double* a, double* out) {
    out[0] = -a[0];
    out[1] = -a[1];
    out[2] = -a[2];
}

// out = a + t * d, componentwise: the point at parameter t along d from a.
inline void _along3(const double* a, double t, const double* d, double* out) {
    out[0] = a[0] + t * d[0];
    out[1] = a[1] + t * d[1];
    out[2] = a[2] + t * d[2];
}

inline void _copy3(const double* src, double* dst) {
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
}

// Squared distance between two points: the differences squared, summed x, y, z.
inline double _dist2(const double* p, const double* q) {
    const double dx = p[0] - q[0];
    const double dy = p[1] - q[1];
    const double dz = p[2] - q[2];
    return (dx * dx + dy * dy) + dz * dz;
}

// Column k of a row-major rotation (box axis k) dotted with v, summed x, y, z.
inline double _col_dot(const double* R, int k, const double* v) {
    return (R[k] * v[0] + R[3 + k] * v[1]) + R[6 + k] * v[2];
}

// out = a x b, each component as a difference of two products.
inline void _cross3(const double* a, const double* b, double* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// The smaller and the larger of two values, written out so that a NaN is
// handled alike here and in the twin: the second is kept only when it is
// strictly smaller (larger).
inline double _min2(double a, double b) {
    return (b < a) ? b : a;
}

inline double _max2(double a, double b) {
    return (b > a) ? b : a;
}

// Nearest value of [0, 1] to x (a segment parameter); a NaN stays NaN.
inline double _clamp01(double x) {
    if (x < 0.0) {
        return 0.0;
    }
    if (x > 1.0) {
        return 1.0;
    }
    return x;
}

// Nearest value of [-h, h] to l (a box-frame coordinate and its half-extent).
inline double _clamp_half(double l, double h) {
    if (l > h) {
        return h;
    }
    if (l < -h) {
        return -h;
    }
    return l;
}

// Half-width of a box (rotation R, half-extents h) along axl: its
// half-extents weighted by how much each of its axes points along axl.
inline double _radius_along(const double* R, const double* h, const double* axl) {
    return (h[0] * std::fabs(_col_dot(R, 0, axl)) +
            h[1] * std::fabs(_col_dot(R, 1, axl))) +
           h[2] * std::fabs(_col_dot(R, 2, axl));
}

// ---- shapes and manifolds as small values ------------------------------------------
// The routines take their shapes and write their contacts through these
// small structs instead of long lists of raw pointers. A shape is a set of
// pointers into the caller's rows (nothing is copied), taken by const
// reference; In or Out says which way each one goes.

// In: an oriented box: centre (3), row-major rotation whose columns are the
// box axes (9), half-extents (3).
struct Box {
    const double* c;
    const double* R;
    const double* h;
};

// In: a sphere: centre (3) and radius.
struct Sphere {
    const double* c;
    double r;
};

// In: a capsule: the end points of its axis (3 each) and its radius.
struct Capsule {
    const double* p0;
    const double* p1;
    double r;
};

// Out: up to four contact points along one normal, each with its own depth;
// only the first `count` points and depths are meaningful.
struct Manifold {
    double normal[3];
    double points[12];
    double depths[4];
};

// Out: the same contacts written in place, for a caller that keeps them in
// rows of its own arrays (a batch's normals, points and depths): the normal
// (3), the points (3 each, up to four) and the depths (up to four).
struct ManifoldOut {
    double* normal;
    double* points;
    double* depths;
};

// Out: one row per triangle of a capsule-triangle batch, in the caller's
// arrays: the hit flag, the point and the normal (3 each, rows
// points_row and normals_row doubles apart) and the depth.
struct TriangleHits {
    unsigned char* hit;
    double* points;
    std::ptrdiff_t points_row;
    double* normals;
    std::ptrdiff_t normals_row;
    double* depths;
};

// ---- the contact routines ----------------------------------------------------------
// Everything else in the sources is file-local.

// sphere.cpp. Each returns the contact count, 0 or 1. With a contact it writes
// the reported normal (3), the contact point (3) and the depth; otherwise
// nothing (the caller supplies the no-contact normal).
int _sphere_sphere(const double* ca, double ra, const double* cb, double rb,
                   double* normal, double* point, double* depth);

// The body of _sphere_sphere, inline, so that the routines built on the sphere
// rule (capsule_pairs.cpp) keep its bits without a call into another unit
// (the call cost capsule_sphere a fifth of its loop, capsule_capsule a
// tenth): the same operations in the same order, compiled with the same
// flags.
// _sphere_offset_rule is its second half: the rule on A's centre ca and the
// offset (dx, dy, dz) from it to B's centre, which a caller may have computed
// more closely than cb - ca.
inline int _sphere_offset_rule(const double* ca, double ra, double rb, double dx, double dy,
                               double dz, double* normal, double* point, double* depth) {
    const double dist = _length3(dx, dy, dz);
    const double r = ra + rb;
    // Exactly touching spheres are apart; a NaN goes on to the contact branch.
    if (dist >= r) {
        return 0;
    }
    double nx = 0.0;
    double ny = 1.0;
    double nz = 0.0;
    if (dist > MIN_DIRECTION_LENGTH) {
        nx = dx / dist;
        ny = dy / dist;
        nz = dz / dist;
    }
    const double d = r - dist;
    // From A's centre to the middle of the overlap along the normal.
    const double f = ra - 0.5 * d;
    normal[0] = nx;
    normal[1] = ny;
    normal[2] = nz;
    point[0] = nx * f + ca[0];
    point[1] = ny * f + ca[1];
    point[2] = nz * f + ca[2];
    *depth = d;
    return 1;
}

inline int _sphere_sphere_inline(const double* ca, double ra, const double* cb, double rb,
                                 double* normal, double* point, double* depth) {
    const double dx = cb[0] - ca[0];
    const double dy = cb[1] - ca[1];
    const double dz = cb[2] - ca[2];
    return _sphere_offset_rule(ca, ra, rb, dx, dy, dz, normal, point, depth);
}

int _sphere_box(const double* cs, double rs, const double* cb, const double* Rb,
                const double* hb, double* normal, double* point, double* depth);

// box_box.cpp. Separating-axis search, then the clip. In: boxes a and b.
// Returns 0 when an axis separates the boxes (nothing written), else the
// count (1 to 4) after writing out's normal (from a to b), points and depths.
int _box_box(const Box& a, const Box& b, const ManifoldOut& out);
// The contacts of _box_box once its search found `normal` (from a to b) with
// the least overlap `depth`: the clip alone, the same bits. Out: the points
// (3 each) and the depths; returns their count (1 to 4).
int _box_box_clip(const Box& a, const Box& b, const double* normal, double depth,
                  double* out_pts, double* out_depths);

// capsule.cpp. In: capsule cap and n triangles laid out as n x 3 x 3 doubles
// (verts). Out: hit[i] for every triangle; row i of the points and the
// normals and depths[i] only for hits.
void _capsule_triangles(const Capsule& cap, const double* verts, std::ptrdiff_t n,
                        const TriangleHits& out);

}  // namespace ravo

#endif  // RAVO_PHYSICS_GEOMETRY_HPP
