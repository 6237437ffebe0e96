"""Rigid-body contact generation for the narrow phase of a physics engine.

The four contact tests live in the native extension
:mod:`ravo_physics._collide_native`; :mod:`ravo_physics.collide` is their
readable pure-Python reference, giving the same doubles.
:class:`TriangleMesh` (from :mod:`ravo_physics._mesh_native`) keeps a large
static mesh with a bounding-box tree, so that a capsule query visits only the
triangles near the capsule and gives their ``capsule_triangles`` contacts;
spheres and boxes query it the same way (``sphere_triangle``, ``box_triangle``).
:func:`box_box_stable` (from :mod:`ravo_physics._manifold_native`) is a second
box-box manifold made for simulation: face contacts that hold a stack, point
ids that persist between frames, and speculative contacts within a margin.
"""

try:
    from ravo_physics._collide_native import (
        box_box,
        capsule_triangles,
        sphere_box,
        sphere_sphere,
    )
    from ravo_physics._mesh_native import (
        TriangleMesh,
        box_triangle,
        capsule_triangle_exact,
        sphere_triangle,
    )
    from ravo_physics._batch_native import (
        box_box_batch,
        sphere_box_batch,
        sphere_sphere_batch,
    )
    from ravo_physics._frame_native import (
        BroadPhase,
        aabb_boxes,
        aabb_capsules,
        aabb_spheres,
        box_box_packed,
        broad_pairs,
        broad_pairs_between,
        frame_boxes,
        frame_spheres,
        sphere_box_packed,
        sphere_sphere_packed,
    )
    from ravo_physics._manifold_native import box_box_stable, box_box_stable_batch
    from ravo_physics._capsule_native import (
        capsule_box,
        capsule_box_batch,
        capsule_capsule,
        capsule_capsule_batch,
        capsule_sphere,
        capsule_sphere_batch,
    )
except ImportError as exc:
    if exc.name not in ("ravo_physics._collide_native", "ravo_physics._mesh_native",
                        "ravo_physics._batch_native", "ravo_physics._frame_native",
                        "ravo_physics._manifold_native", "ravo_physics._capsule_native"):
        raise  # the extension loaded but refused to initialise: its own message says why
    raise ImportError(
        "ravo_physics could not import its native extension "
        + str(exc.name) + " (" + str(exc) + "). The package has no "
        "pure-Python fallback: install it with 'pip install .' from the source "
        "tree so that the extension is compiled, and do not import it from the "
        "unbuilt source directory."
    ) from exc

__all__ = ["TriangleMesh", "box_box", "capsule_triangles", "sphere_box", "sphere_sphere",
           "box_box_batch", "sphere_box_batch", "sphere_sphere_batch",
           "capsule_triangle_exact", "sphere_triangle", "box_triangle",
           "BroadPhase", "aabb_boxes", "aabb_capsules", "aabb_spheres", "box_box_packed",
           "broad_pairs", "broad_pairs_between", "frame_boxes", "frame_spheres",
           "sphere_box_packed", "sphere_sphere_packed", "box_box_stable",
           "box_box_stable_batch",
           "capsule_sphere", "capsule_capsule", "capsule_box",
           "capsule_sphere_batch", "capsule_capsule_batch", "capsule_box_batch"]
__version__ = "0.1.0"
