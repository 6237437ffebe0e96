// Spheres and boxes against the triangles of a tree (shape_contacts.hpp).
#include "shape_contacts.hpp"

#include <cmath>
#include <new>

#include "geometry.hpp"
#include "shape_triangle.hpp"

namespace ravo {

namespace {

// The box's world-aligned box is grown by this fraction of its half-size, so
// that rounding of the rotated extents never drops a triangle it touches.
constexpr double kBoxReachSlack = 1e-9;

}  // namespace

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
                        bool face_normals, std::vector<MeshContact>* out) noexcept {
    try {
        const Sphere s{centre, radius};
        const double* verts = tree.verts.data();
        const std::int32_t* order = tree.order.data();
        for (std::ptrdiff_t j = 0; j < npositions; ++j) {
            const double* v = verts + 9 * static_cast<std::ptrdiff_t>(positions[j]);
            MeshContact c;
            const int n = face_normals
                              ? _sphere_triangle_face(s, v, v + 3, v + 6, c.normal, c.point,
                                                      &c.depth)
                              : _sphere_triangle(s, v, v + 3, v + 6, c.normal, c.point, &c.depth);
            if (n != 0) {
                c.triangle = order[positions[j]];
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
                     const double* half, bool face_normals,
                     std::vector<MeshContact>* out) noexcept {
    try {
        const Box b{centre, rotation, half};
        const double* verts = tree.verts.data();
        const std::int32_t* order = tree.order.data();
        for (std::ptrdiff_t j = 0; j < npositions; ++j) {
            const double* v = verts + 9 * static_cast<std::ptrdiff_t>(positions[j]);
            Manifold m;
            const int n = face_normals ? _box_triangle_face(b, v, v + 3, v + 6, &m)
                                       : _box_triangle(b, v, v + 3, v + 6, &m);
            for (int k = 0; k < n; ++k) {
                MeshContact c;
                _copy3(m.points + 3 * k, c.point);
                _copy3(m.normal, c.normal);
                c.depth = m.depths[k];
                c.triangle = order[positions[j]];
                out->push_back(c);
            }
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace ravo
