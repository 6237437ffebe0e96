"""The benchmark harness runs end to end in its quick mode and writes its report.

Nothing here looks at a speed: only that the run completes, that every
scenario has a figure, and that a library left out is reported with a reason.
It needs the benchmark dependencies, so it lives beside the harness rather
than in the test suite: ``pip install ".[bench]" pytest`` and
``python -m pytest -s benchmarks/test_quick_run.py`` (``.ci/run`` does this in
its benchmark step). ``-s`` shows the harness's table; ``RAVO_BENCH_OUT``
keeps the report in a folder of one's choice.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import matplotlib  # noqa: F401 - the chart is part of the report
import pytest

ROOT = Path(__file__).resolve().parents[1]
RUN = ROOT / "benchmarks" / "run.py"
GROUPS = {"box_box", "sphere_sphere", "sphere_box", "capsule_triangles"}
OTHER_LIBS = ("fcl", "coal", "mujoco", "pybullet")


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    out = Path(os.environ.get("RAVO_BENCH_OUT") or tmp_path_factory.mktemp("bench"))
    proc = subprocess.run([sys.executable, str(RUN), "--quick", "--out", str(out)],
                          capture_output=True, text=True, timeout=600)
    print(proc.stdout)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert (out / "results.png").stat().st_size > 0
    return json.loads((out / "results.json").read_text()), proc.stdout


def test_report_has_every_section(report):
    data, stdout = report
    assert set(data) >= {"meta", "results", "geometry", "threads", "goals", "skipped"}
    assert data["meta"]["quick"] is True
    assert data["meta"]["cores"] >= 1
    assert "goals" in stdout


def test_every_scenario_has_a_native_figure_with_spread(report):
    data, _ = report
    native = [r for r in data["results"] if r["impl"] == "native"]
    assert {r["group"] for r in native} == GROUPS
    for r in native:
        assert 0 < r["q1_ns"] <= r["median_ns"] <= r["q3_ns"], r
        assert r["samples"] >= 3 and r["loops"] >= 1
    caps = [r for r in native if r["group"] == "capsule_triangles"]
    assert all(r["ns_per_triangle"] > 0 for r in caps)


def test_reference_and_native_report_the_same_contact_counts(report):
    data, _ = report
    counts = {}
    for r in data["results"]:
        if r["impl"] in ("native", "reference") and r["group"] != "capsule_triangles":
            counts.setdefault((r["group"], r["case"]), {})[r["impl"]] = r["contacts"]
    assert counts
    if "reference" in data["skipped"]:
        pytest.skip(data["skipped"]["reference"])
    for key, c in counts.items():
        assert c["native"] == c["reference"], key


def test_other_libraries_are_measured_or_skipped_with_a_reason(report):
    data, _ = report
    measured = {r["impl"] for r in data["results"]}
    for lib in OTHER_LIBS:
        assert (lib in measured) != (lib in data["skipped"]), lib
        if lib in data["skipped"]:
            assert data["skipped"][lib]
        else:
            assert data["meta"]["versions"][lib] != "not installed"


def test_geometry_loop_figures_or_reason(report):
    geo = report[0]["geometry"]
    if "skipped" in geo:
        assert geo["skipped"]
        return
    native = {f"{r['group']}/{r['case']}": r for r in report[0]["results"] if r["impl"] == "native"}
    assert set(geo["figures"]) == set(native)
    for name, g in geo["figures"].items():
        assert g["contacts_match"], name


def test_goals_and_thread_rows(report):
    data, _ = report
    assert [t["threads"] for t in data["threads"]][0] == 1
    statuses = {g["status"] for g in data["goals"]}
    assert statuses <= {"met", "missed", "not measured"}
    assert any(g["goal"].startswith("box_box") for g in data["goals"])


def test_mesh_section_has_build_and_query_figures(report):
    data, stdout = report
    mesh = data["mesh"]
    assert mesh["build"] and "TriangleMesh build" in stdout
    for b in mesh["build"]:
        assert b["build_s"] > 0 and b["nbytes"] >= b["triangle_array_nbytes"], b
    native = {q["case"]: q for q in mesh["query"] if q["impl"] == "native"}
    assert set(native) == {"few", "many"}
    assert 0 < native["few"]["contacts"] < native["many"]["contacts"]


def test_mesh_shapes_run_quick():
    """benchmarks/mesh.py on its own (spheres and boxes on meshes, the floor
    study) runs in its quick mode and prints a row for every case."""
    proc = subprocess.run([sys.executable, str(ROOT / "benchmarks" / "mesh.py"), "--quick",
                           "--floor"], capture_output=True, text=True, timeout=600)
    print(proc.stdout)
    assert proc.returncode == 0, proc.stderr[-3000:]
    table = proc.stdout.split("Spheres and boxes on the mesh")[1]
    for mesh in ("grid 10,000", "soup 10,000"):
        for case in ("box 0.4 m resting", "box 0.4 m sliding", "sphere r=0.2 resting",
                     "sphere r=0.2 sliding"):
            assert any(mesh in line and case in line for line in table.splitlines()), (mesh, case)
    floor = [line.split(":")[0].split() for line in proc.stdout.splitlines()
             if line.startswith("  floor ")]
    assert sorted(map(tuple, floor)) == sorted(
        ("floor", shape, rule) for shape in ("sphere", "box")
        for rule in ("plain", "face_normals", "internal_edges"))


def test_capsule_pair_benchmark_runs_and_reports_every_pair():
    proc = subprocess.run([sys.executable, str(ROOT / "benchmarks" / "capsule_pairs.py"), "--quick"],
                          capture_output=True, text=True, timeout=600)
    print(proc.stdout)
    assert proc.returncode == 0, proc.stderr[-3000:]
    rows = [line for line in proc.stdout.splitlines() if line.startswith("| capsule_")]
    for fn in ("capsule_sphere", "capsule_capsule", "capsule_box"):
        batch = [r for r in rows if r.startswith(f"| {fn} |")]
        assert len(batch) == 1, proc.stdout
        # The batch and the geometry loop always have figures.
        cells = [c.strip() for c in batch[0].split("|")[1:-1]]
        assert cells[2][0].isdigit() and cells[3][0].isdigit(), batch[0]
    assert "| ravo | {2:" in proc.stdout, proc.stdout


def test_capsule_pair_benchmark_reports_what_the_order_of_runs_costs():
    proc = subprocess.run([sys.executable, str(ROOT / "benchmarks" / "capsule_pairs.py"), "--why",
                           "--quick"], capture_output=True, text=True, timeout=600)
    print(proc.stdout)
    assert proc.returncode == 0, proc.stderr[-3000:]
    lines = proc.stdout.splitlines()

    def cells(prefix: str) -> list:
        found = [line for line in lines if line.startswith(prefix)]
        assert len(found) == 1, (prefix, proc.stdout)
        return [c.strip() for c in found[0].split("|")[2:-1]]

    for work in ("nothing (back to back)", "64 MiB written", "64 MiB read",
                 "the Python twin, 150 pairs", "the same batch, another scene"):
        row = cells(f"| {work} |")
        assert len(row) == 6 and all(c[0].isdigit() for c in row), (work, row)
    for k in (1000, 2000, 5000, 10000, 20000):
        row = cells(f"| {k} |")
        assert len(row) == 4 and row[0][0].isdigit() and row[2][0].isdigit(), (k, row)
