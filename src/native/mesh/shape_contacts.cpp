// Spheres and boxes against the triangles of a tree (shape_contacts.hpp).
#include "shape_contacts.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "geometry.hpp"
#include "shape_triangle.hpp"

namespace ravo {

namespace {

// The box's world-aligned box is grown by this fraction of its half-size, so
// that rounding of the rotated extents never drops a triangle it touches.
constexpr double kBoxReachSlack = 1e-9;

// Squared distance from p to the box [lo, hi], summed x, y, z: the sphere
// test's early miss, written the same way. A node's float box holds its
// triangles' boxes, and the rounding of each step is monotone, so a node
// whose gap is not below radius^2 holds no triangle whose gap is.
template <typename T>
inline double box_gap2(const T* lo, const T* hi, const double* p) {
    double gap2 = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double l = static_cast<double>(lo[k]);
        const double h = static_cast<double>(hi[k]);
        const double gap = p[k] < l ? l - p[k] : (p[k] > h ? p[k] - h : 0.0);
        gap2 = gap2 + gap * gap;
    }
    return gap2;
}

}  // namespace

bool sphere_positions(const TriangleTree& tree, const double* centre, double radius,
                      std::vector<std::uint64_t>* keys, std::vector<std::int32_t>* out) noexcept {
    // A NaN centre or radius, or a negative radius, reaches nothing.
    if (!(radius >= 0.0) || std::isnan(centre[0]) || std::isnan(centre[1]) ||
        std::isnan(centre[2])) {
        out->clear();
        keys->clear();
        return true;
    }
    const double r2 = radius * radius;
    return walk_positions(
        tree, [&](const TreeNode& node) { return box_gap2(node.lo, node.hi, centre) < r2; },
        [&](const double* v) {
            double lo[3];
            double hi[3];
            triangle_box(v, lo, hi);
            return box_gap2(lo, hi, centre) < r2;
        },
        keys, out);
}

CapsuleReach sphere_reach(const double* centre, double radius) noexcept {
    return capsule_reach(centre, centre, radius);
}

CapsuleReach box_reach(const double* centre, const double* rotation,
                       const double* half) noexcept {
    CapsuleReach r{};
    r.reaches = true;
    double size = 0.0;
    for (int k = 0; k < 3; ++k) {
        // A NaN or negative half-extent switches the reach off (written so
        // that NaN answers false).
        if (!(half[k] >= 0.0)) {
            r.reaches = false;
        }
        const double ext = (std::fabs(rotation[3 * k]) * half[0] +
                            std::fabs(rotation[3 * k + 1]) * half[1]) +
                           std::fabs(rotation[3 * k + 2]) * half[2];
        if (std::isnan(ext) || std::isnan(centre[k])) {
            r.reaches = false;
        }
        r.lo[k] = centre[k] - ext;
        r.hi[k] = centre[k] + ext;
        size += ext;
    }
    r.radius = kBoxReachSlack * size;
    if (std::isnan(r.radius)) {
        r.reaches = false;
    }
    return r;
}

bool sphere_contacts_of(const TriangleTree& tree, const std::int32_t* positions,
                        std::ptrdiff_t npositions, const double* centre, double radius,
                        const ShapeRule& rule, std::vector<ShapeContact>* out) noexcept {
    try {
        const Sphere s{centre, radius};
        const double* verts = tree.verts.data();
        const std::int32_t* order = tree.order.data();
        for (std::ptrdiff_t j = 0; j < npositions; ++j) {
            const double* v = verts + 9 * static_cast<std::ptrdiff_t>(positions[j]);
            const std::int32_t tri = order[positions[j]];
            ShapeContact c;
            int n = 0;
            if (rule.face_normals) {
                n = _sphere_triangle_face(s, v, v + 3, v + 6, c.normal, c.point, &c.depth);
            } else if (rule.flags != nullptr) {
                n = _sphere_triangle_edges(s, v, v + 3, v + 6, rule.flags[tri], c.normal,
                                           c.point, &c.depth);
            } else {
                n = _sphere_triangle(s, v, v + 3, v + 6, c.normal, c.point, &c.depth);
            }
            if (n != 0) {
                c.triangle = tri;
                out->push_back(c);
            }
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool box_contacts_of(const TriangleTree& tree, const std::int32_t* positions,
                     std::ptrdiff_t npositions, const double* centre, const double* rotation,
                     const double* half, const ShapeRule& rule,
                     std::vector<ShapeContact>* out) noexcept {
    try {
        const Box b{centre, rotation, half};
        const double* verts = tree.verts.data();
        const std::int32_t* order = tree.order.data();
        for (std::ptrdiff_t j = 0; j < npositions; ++j) {
            const double* v = verts + 9 * static_cast<std::ptrdiff_t>(positions[j]);
            const std::int32_t tri = order[positions[j]];
            Manifold m;
            int n = 0;
            if (rule.face_normals) {
                n = _box_triangle_face(b, v, v + 3, v + 6, &m);
            } else if (rule.flags != nullptr) {
                n = _box_triangle_edges(b, v, v + 3, v + 6, rule.flags[tri], &m);
            } else {
                n = _box_triangle(b, v, v + 3, v + 6, &m);
            }
            for (int k = 0; k < n; ++k) {
                ShapeContact c;
                _copy3(m.points + 3 * k, c.point);
                _copy3(m.normal, c.normal);
                c.depth = m.depths[k];
                c.triangle = tri;
                out->push_back(c);
            }
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace ravo
