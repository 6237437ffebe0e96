// Sphere contacts: sphere against sphere, sphere against oriented box.
#include "geometry.hpp"

namespace ravo {

int _sphere_sphere(const double* ca, double ra, const double* cb, double rb,
                   double* normal, double* point, double* depth) {
    return _sphere_sphere_inline(ca, ra, cb, rb, normal, point, depth);
}

int _sphere_box(const double* cs, double rs, const double* cb, const double* Rb,
                const double* hb, double* normal, double* point, double* depth) {
    Vec3 s;
    _sub3(cs, cb, s);
    // Into the box frame: projections on the box axes (the columns of Rb).
    const Vec3 l = {_col_dot(Rb, 0, s), _col_dot(Rb, 1, s), _col_dot(Rb, 2, s)};
    const Vec3 c = {_clamp_half(l[0], hb[0]), _clamp_half(l[1], hb[1]),
                    _clamp_half(l[2], hb[2])};
    Vec3 d;
    _sub3(l, c, d);
    const double dist = _length3(d[0], d[1], d[2]);
    // Unlike two spheres, a sphere exactly touching the box is in contact.
    if (dist > rs) {
        return 0;
    }
    Vec3 nl = {0.0, 0.0, 0.0};
    double depth_here = 0.0;
    if (dist > MIN_DIRECTION_LENGTH) {
        // Centre outside the box: along the line from the nearest box point.
        nl[0] = d[0] / dist;
        nl[1] = d[1] / dist;
        nl[2] = d[2] / dist;
        depth_here = rs - dist;
    } else {
        // Centre inside or on the box (or NaN): out through the nearest face;
        // ties keep the lower axis, a zero coordinate counts as the + side.
        const Vec3 m = {hb[0] - std::fabs(l[0]), hb[1] - std::fabs(l[1]),
                        hb[2] - std::fabs(l[2])};
        int axis = 0;
        double mm = m[0];
        if (m[1] < mm) {
            axis = 1;
            mm = m[1];
        }
        if (m[2] < mm) {
            axis = 2;
            mm = m[2];
        }
        nl[axis] = l[axis] >= 0.0 ? 1.0 : -1.0;
        depth_here = rs + mm;
    }
    // World normal (box towards sphere), reported from the sphere towards the
    // box: a +0.0 sum becomes -0.0.
    normal[0] = -((Rb[0] * nl[0] + Rb[1] * nl[1]) + Rb[2] * nl[2]);
    normal[1] = -((Rb[3] * nl[0] + Rb[4] * nl[1]) + Rb[5] * nl[2]);
    normal[2] = -((Rb[6] * nl[0] + Rb[7] * nl[1]) + Rb[8] * nl[2]);
    // The nearest box point, back in the world.
    point[0] = ((cb[0] + Rb[0] * c[0]) + Rb[1] * c[1]) + Rb[2] * c[2];
    point[1] = ((cb[1] + Rb[3] * c[0]) + Rb[4] * c[1]) + Rb[5] * c[2];
    point[2] = ((cb[2] + Rb[6] * c[0]) + Rb[7] * c[1]) + Rb[8] * c[2];
    *depth = depth_here;
    return 1;
}

}  // namespace ravo
