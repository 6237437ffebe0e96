// Box-box contact manifold: separating-axis search, reference/incident face
// choice, clipping of the incident face against the reference box's side
// planes, and reduction of the clipped points to at most four contacts.
//
// Every formula runs in the order written (three-term sums left to right,
// x then y then z); the build forbids contraction, so results are exact
// repeats of that arithmetic, signs of zeros included. All scratch lives on
// the stack; nothing allocates, throws or touches the interpreter.
#include <cmath>

#include "geometry.hpp"

namespace ravo {

namespace {

constexpr int MAX_AXES = 15;           // 3 + 3 face axes, 9 edge pairs
constexpr int MAX_POLY_VERTICES = 16;  // room for the clipped incident face
constexpr int MAX_CANDIDATES = 16;     // at most one candidate per polygon vertex
constexpr int MAX_CONTACTS = 4;        // the manifold handed back

static_assert(MAX_CANDIDATES >= MAX_POLY_VERTICES,
              "every surviving polygon vertex needs a candidate slot");

// Largest |column . normal| over a box's three axes.
inline double _alignment(const double* R, const double* normal) {
    double best = -1.0;
    for (int m = 0; m < 3; ++m) {
        const double dv = std::fabs(_col_dot(R, m, normal));
        if (dv > best) {
            best = dv;
        }
    }
    return best;
}

// The box axis most nearly along direction, and the side facing it.
int _face_axis(const double* R, const double* direction, double* sign) {
    // best starts below any |dv|, so axis 0 is accepted for finite input.
    double best = -1.0;
    int axis = 0;
    for (int m = 0; m < 3; ++m) {
        const double dv = _col_dot(R, m, direction);
        // Strict: ties keep the lower axis.
        if (std::fabs(dv) > best) {
            best = std::fabs(dv);
            axis = m;
            *sign = (dv >= 0.0) ? 1.0 : -1.0;
        }
    }
    return axis;
}

// The four corners of one face of box b (out: verts, 3 each), in order
// around it.
void _face_vertices(const Box& b, int axis, double sign, double* verts) {
    // The spanning axes are the other two, in increasing order.
    const int o0 = (axis == 0) ? 1 : 0;
    const int o1 = (axis == 2) ? 1 : 2;
    Vec3 fc, u, v;
    for (int k = 0; k < 3; ++k) {
        fc[k] = b.c[k] + (sign * b.R[3 * k + axis]) * b.h[axis];
        u[k] = b.R[3 * k + o0] * b.h[o0];
        v[k] = b.R[3 * k + o1] * b.h[o1];
    }
    // Around the face, starting at the (+o0, +o1) corner.
    for (int k = 0; k < 3; ++k) {
        verts[k] = (fc[k] + u[k]) + v[k];
        verts[3 + k] = (fc[k] - u[k]) + v[k];
        verts[6 + k] = (fc[k] - u[k]) - v[k];
        verts[9 + k] = (fc[k] + u[k]) - v[k];
    }
}

// Appends a vertex to a polygon of fixed capacity. Exact arithmetic never
// needs more than 8 vertices; past the capacity the vertex is dropped so
// that no input, however degenerate, writes outside the storage.
inline void _append(double* poly, int& n, const double* p) {
    if (n >= MAX_POLY_VERTICES) {
        return;
    }
    _copy3(p, poly + 3 * n);
    ++n;
}

// One Sutherland-Hodgman pass: keeps the part of poly[0..npoly) on the inner
// side of the plane plane_n . p <= offset, writing it to buf; returns its size.
int _clip_pass(const double* poly, int npoly, const double* plane_n,
               double offset, double* buf) {
    int nb = 0;
    for (int i = 0; i < npoly; ++i) {
        const int j = (i + 1 == npoly) ? 0 : i + 1;
        const double* pi = poly + 3 * i;
        const double* pj = poly + 3 * j;
        const double dc = _dot3(plane_n, pi) - offset;
        const double dn = _dot3(plane_n, pj) - offset;
        if (dc <= 0.0) {
            _append(buf, nb, pi);
        }
        // Only a strict sign change makes a crossing, so dc - dn is never 0.
        if (dc * dn < 0.0) {
            const double t = dc / (dc - dn);
            Vec3 edge;
            _sub3(pj, pi, edge);
            Vec3 crossing;
            _along3(pi, t, edge, crossing);
            _append(buf, nb, crossing);
        }
    }
    return nb;
}

// At most four well spread candidates, in the order they were picked.
int _reduce(const double* allpts, const double* alldep, int nc,
            double* out_pts, double* out_depths) {
    if (nc <= MAX_CONTACTS) {
        for (int i = 0; i < nc; ++i) {
            _copy3(allpts + 3 * i, out_pts + 3 * i);
            out_depths[i] = alldep[i];
        }
        return nc;
    }

    // Greedy spread by position only; every scan keeps the first index
    // reaching the largest score.
    int keep[MAX_CONTACTS];

    // Pick 0: the largest world x.
    double best = allpts[0];
    keep[0] = 0;
    for (int i = 1; i < nc; ++i) {
        if (allpts[3 * i] > best) {
            best = allpts[3 * i];
            keep[0] = i;
        }
    }

    // Pick 1: farthest from pick 0 (squared distance).
    best = -1.0;
    keep[1] = 0;
    for (int i = 0; i < nc; ++i) {
        const double dd = _dist2(allpts + 3 * i, allpts + 3 * keep[0]);
        if (dd > best) {
            best = dd;
            keep[1] = i;
        }
    }

    // Pick 2: the largest sum of distances to picks 0 and 1.
    best = -1.0;
    keep[2] = 0;
    for (int i = 0; i < nc; ++i) {
        const double dsum =
            std::sqrt(_dist2(allpts + 3 * i, allpts + 3 * keep[0])) +
            std::sqrt(_dist2(allpts + 3 * i, allpts + 3 * keep[1]));
        if (dsum > best) {
            best = dsum;
            keep[2] = i;
        }
    }

    // Pick 3: farthest from pick 2 (the distance itself).
    best = -1.0;
    keep[3] = 0;
    for (int i = 0; i < nc; ++i) {
        const double dd = std::sqrt(_dist2(allpts + 3 * i, allpts + 3 * keep[2]));
        if (dd > best) {
            best = dd;
            keep[3] = i;
        }
    }

    // Repeats are the same candidate index, not the same place.
    int nkeep = 0;
    for (int i = 0; i < MAX_CONTACTS; ++i) {
        bool dup = false;
        for (int j = 0; j < nkeep; ++j) {
            if (keep[j] == keep[i]) {
                dup = true;
            }
        }
        if (!dup) {
            keep[nkeep] = keep[i];
            ++nkeep;
        }
    }

    for (int i = 0; i < nkeep; ++i) {
        _copy3(allpts + 3 * keep[i], out_pts + 3 * i);
        out_depths[i] = alldep[keep[i]];
    }
    return nkeep;
}

// The one contact reported when clipping leaves nothing: halfway between the
// centres, with the separating-axis depth.
int _midpoint_contact(const double* ca, const double* cb, double depth,
                      double* out_pts, double* out_depths) {
    for (int k = 0; k < 3; ++k) {
        out_pts[k] = 0.5 * (ca[k] + cb[k]);
    }
    out_depths[0] = depth;
    return 1;
}

// Contacts from clipping the incident face by the reference box's side planes.
// In: boxes a and b, the normal from a to b (3) and the separating-axis depth.
// Out: the points (3 each) and depths; returns their count (1 to 4).
int _clip(const Box& a, const Box& b, const double* normal, double depth,
          double* out_pts, double* out_depths) {
    // The reference box has the axis most nearly along the normal; A on a tie.
    const double a_align = _alignment(a.R, normal);
    const double b_align = _alignment(b.R, normal);
    const bool flip = !(a_align >= b_align);  // B only when strictly better
    const Box& ref = flip ? b : a;
    const Box& inc = flip ? a : b;

    // ref_n points out of the reference box towards the incident one.
    Vec3 ref_n;
    if (flip) {
        _neg3(normal, ref_n);
    } else {
        _copy3(normal, ref_n);
    }
    Vec3 neg;
    _neg3(ref_n, neg);

    double poly[MAX_POLY_VERTICES * 3];
    double buf[MAX_POLY_VERTICES * 3];

    // A NaN direction accepts no axis; the face then lies on the + side.
    double isign = 1.0;
    const int iaxis = _face_axis(inc.R, neg, &isign);
    _face_vertices(inc, iaxis, isign, poly);
    int npoly = 4;

    double rsign = 1.0;
    const int raxis = _face_axis(ref.R, ref_n, &rsign);
    double refv[12];
    _face_vertices(ref, raxis, rsign, refv);
    const double* face_point = refv;  // corner 0 fixes the contact plane

    // Side planes of the reference face: the other two axes in increasing
    // order, the + side before the - side.
    const int sides[2] = {(raxis == 0) ? 1 : 0, (raxis == 2) ? 1 : 2};
    for (int plane = 0; plane < 4; ++plane) {
        const int other = sides[plane / 2];
        const double s = (plane % 2 == 0) ? 1.0 : -1.0;
        const Vec3 plane_n = {s * ref.R[other], s * ref.R[3 + other], s * ref.R[6 + other]};
        const double offset = _dot3(plane_n, ref.c) + ref.h[other];
        const int nb = _clip_pass(poly, npoly, plane_n, offset, buf);
        for (int r = 0; r < 3 * nb; ++r) {
            poly[r] = buf[r];
        }
        npoly = nb;
        // Nothing left to cut: the remaining planes are skipped.
        if (npoly == 0) {
            break;
        }
    }

    // Keep points below or barely above the contact plane, moved onto it.
    double allpts[MAX_CANDIDATES * 3];
    double alldep[MAX_CANDIDATES];
    int nc = 0;
    for (int i = 0; i < npoly; ++i) {
        const double* p = poly + 3 * i;
        const double pen = ((face_point[0] - p[0]) * ref_n[0] +
                            (face_point[1] - p[1]) * ref_n[1]) +
                           (face_point[2] - p[2]) * ref_n[2];
        // Negated comparison: a NaN pen is dropped.
        if (pen >= -ABOVE_PLANE_MAX) {
            allpts[3 * nc] = p[0] + pen * ref_n[0];
            allpts[3 * nc + 1] = p[1] + pen * ref_n[1];
            allpts[3 * nc + 2] = p[2] + pen * ref_n[2];
            alldep[nc] = (pen > 0.0) ? pen : 0.0;
            ++nc;
        }
    }

    if (nc >= 1) {
        return _reduce(allpts, alldep, nc, out_pts, out_depths);
    }
    return _midpoint_contact(a.c, b.c, depth, out_pts, out_depths);
}

}  // namespace

// Least-overlap axis of the 15 candidates, oriented from A to B, or 0 when
// one of them separates the boxes. The axes are tested in a fixed order, A's
// three faces, B's three, then the edge pairs; the edge axes (a square root
// and a division each) are only built once the six face axes have all found
// an overlap, which is where most separated pairs of a broad phase stop.
int _box_box(const Box& a, const Box& b, const ManifoldOut& out) {
    const double* Ra = a.R;
    const double* Rb = b.R;
    Vec3 axes[MAX_AXES];
    for (int k = 0; k < 3; ++k) {
        axes[k][0] = Ra[k];
        axes[k][1] = Ra[3 + k];
        axes[k][2] = Ra[6 + k];
        axes[3 + k][0] = Rb[k];
        axes[3 + k][1] = Rb[3 + k];
        axes[3 + k][2] = Rb[6 + k];
    }
    int nax = 6;

    Vec3 d;
    _sub3(b.c, a.c, d);
    double best_depth = OVERLAP_CEILING;
    Vec3 best_axis = {0.0, 0.0, 0.0};

    // False when axis k separates the boxes; otherwise keeps the least overlap.
    const auto test_axis = [&](int k) {
        const double* axl = axes[k];
        const double ra = _radius_along(a.R, a.h, axl);
        const double rb = _radius_along(b.R, b.h, axl);
        const double proj = _dot3(d, axl);
        const double dist = std::fabs(proj);
        const double overlap = (ra + rb) - dist;
        // Touching (overlap 0) is contact; only a gap separates.
        if (overlap < 0.0) {
            return false;
        }
        // Strict: ties keep the earlier axis; a NaN overlap is never chosen.
        if (overlap < best_depth) {
            best_depth = overlap;
            if (proj >= 0.0) {
                _copy3(axl, best_axis);
            } else {
                _neg3(axl, best_axis);  // zero components become -0.0
            }
        }
        return true;
    };

    for (int k = 0; k < 6; ++k) {
        if (!test_axis(k)) {
            return 0;
        }
    }

    // Edge axes, A's axis first; parallel pairs leave no row behind.
    for (int i = 0; i < 3; ++i) {
        const double ax = Ra[i], ay = Ra[3 + i], az = Ra[6 + i];
        for (int j = 0; j < 3; ++j) {
            const double bx = Rb[j], by = Rb[3 + j], bz = Rb[6 + j];
            const double cx = ay * bz - az * by;
            const double cy = az * bx - ax * bz;
            const double cz = ax * by - ay * bx;
            const double ln2 = (cx * cx + cy * cy) + cz * cz;
            // Also false for NaN: such a pair gives no axis.
            if (ln2 > PARALLEL_AXES_CROSS_SQUARED) {
                const double inv = 1.0 / std::sqrt(ln2);
                axes[nax][0] = cx * inv;
                axes[nax][1] = cy * inv;
                axes[nax][2] = cz * inv;
                ++nax;
            }
        }
    }

    for (int k = 6; k < nax; ++k) {
        if (!test_axis(k)) {
            return 0;
        }
    }

    _copy3(best_axis, out.normal);
    return _clip(a, b, best_axis, best_depth, out.points, out.depths);
}

// The clip of _box_box on its own, for a separating-axis search done
// elsewhere (src/native/lanes): normal and depth as _box_box finds them.
int _box_box_clip(const Box& a, const Box& b, const double* normal, double depth,
                  double* out_pts, double* out_depths) {
    return _clip(a, b, normal, depth, out_pts, out_depths);
}

}  // namespace ravo
