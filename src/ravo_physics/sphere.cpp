// Sphere contacts: sphere against sphere, sphere against oriented box.
#include "geometry.hpp"

namespace ravo {

namespace {

// Nearest value of [-h, h] to l.
inline double clamp_to_half(double l, double h) {
    if (l > h) {
        return h;
    }
    if (l < -h) {
        return -h;
    }
    return l;
}

}  // namespace

int _sphere_sphere(const double* ca, double ra, const double* cb, double rb,
                   double* normal, double* point, double* depth) {
    const double dx = cb[0] - ca[0];
    const double dy = cb[1] - ca[1];
    const double dz = cb[2] - ca[2];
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

int _sphere_box(const double* cs, double rs, const double* cb, const double* Rb,
                const double* hb, double* normal, double* point, double* depth) {
    const double sx = cs[0] - cb[0];
    const double sy = cs[1] - cb[1];
    const double sz = cs[2] - cb[2];
    // Into the box frame: projections on the box axes (the columns of Rb).
    const double lx = (Rb[0] * sx + Rb[3] * sy) + Rb[6] * sz;
    const double ly = (Rb[1] * sx + Rb[4] * sy) + Rb[7] * sz;
    const double lz = (Rb[2] * sx + Rb[5] * sy) + Rb[8] * sz;
    const double cx = clamp_to_half(lx, hb[0]);
    const double cy = clamp_to_half(ly, hb[1]);
    const double cz = clamp_to_half(lz, hb[2]);
    const double dx = lx - cx;
    const double dy = ly - cy;
    const double dz = lz - cz;
    const double dist = _length3(dx, dy, dz);
    // Unlike two spheres, a sphere exactly touching the box is in contact.
    if (dist > rs) {
        return 0;
    }
    double nlx = 0.0;
    double nly = 0.0;
    double nlz = 0.0;
    double d = 0.0;
    if (dist > MIN_DIRECTION_LENGTH) {
        // Centre outside the box: along the line from the nearest box point.
        nlx = dx / dist;
        nly = dy / dist;
        nlz = dz / dist;
        d = rs - dist;
    } else {
        // Centre inside or on the box (or NaN): out through the nearest face;
        // ties keep the lower axis.
        const double m0 = hb[0] - std::fabs(lx);
        const double m1 = hb[1] - std::fabs(ly);
        const double m2 = hb[2] - std::fabs(lz);
        int axis = 0;
        double mm = m0;
        if (m1 < mm) {
            axis = 1;
            mm = m1;
        }
        if (m2 < mm) {
            axis = 2;
            mm = m2;
        }
        const double l = axis == 0 ? lx : (axis == 1 ? ly : lz);
        const double side = l >= 0.0 ? 1.0 : -1.0;
        if (axis == 0) {
            nlx = side;
        } else if (axis == 1) {
            nly = side;
        } else {
            nlz = side;
        }
        d = rs + mm;
    }
    const double nx = (Rb[0] * nlx + Rb[1] * nly) + Rb[2] * nlz;
    const double ny = (Rb[3] * nlx + Rb[4] * nly) + Rb[5] * nlz;
    const double nz = (Rb[6] * nlx + Rb[7] * nly) + Rb[8] * nlz;
    // Reported from the sphere towards the box: a +0.0 sum becomes -0.0.
    normal[0] = -nx;
    normal[1] = -ny;
    normal[2] = -nz;
    point[0] = ((cb[0] + Rb[0] * cx) + Rb[1] * cy) + Rb[2] * cz;
    point[1] = ((cb[1] + Rb[3] * cx) + Rb[4] * cy) + Rb[5] * cz;
    point[2] = ((cb[2] + Rb[6] * cx) + Rb[7] * cy) + Rb[8] * cz;
    *depth = d;
    return 1;
}

}  // namespace ravo
