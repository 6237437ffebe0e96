"""The accuracy report (benchmarks/accuracy.py) pairs every peer result with
its own case.

A peer's set-up (benchmarks/others.py) may add items of other kinds after a
case's own: the MuJoCo set-up adds a "mujoco_out" item, the same query with
the contacts copied out, after every pair. These tests hand the report fake
set-ups, so they run without any peer installed; when MuJoCo is installed the
real set-up is checked too.
"""

from __future__ import annotations

from types import SimpleNamespace

import numpy as np
import pytest

import accuracy
import others
import scenarios as S


def box_pairs(n: int) -> list[S.BoxPair]:
    return [S.BoxPair(f"case{i}", "", np.zeros(3), np.eye(3), np.full(3, 0.5),
                      np.array([0.0, 0.0, 0.9 - 0.01 * i]), np.eye(3), np.full(3, 0.5)) for i in range(n)]


def fake_mujoco_item(impl: str, case: S.BoxPair, depth: float) -> others.Item:
    """An item whose MuJoCo data holds one contact of the given depth."""
    contact = SimpleNamespace(geom1=0, frame=np.array([0.0, 0.0, 1.0, 1, 0, 0, 0, 1, 0]),
                              pos=np.zeros(3), dist=-depth)
    d = SimpleNamespace(ncon=1, contact=[contact])
    return others.Item("box_box", case.name, impl, "", {"d": d}, 1)


def interleaved_setup(boxes, spheres, sphere_boxes, capsules):
    """As others.setup_mujoco lays its items out: each pair's query, then the
    same query with the contacts copied out (sharing its data)."""
    items = []
    for i, b in enumerate(boxes):
        bare = fake_mujoco_item("mujoco", b, float(i))
        items += [bare, others.Item("box_box", b.name, "mujoco_out", "", bare.env, 1)]
    return items


def test_mujoco_results_follow_the_cases_past_the_copied_out_items(monkeypatch):
    monkeypatch.setitem(others.LIBRARIES, "mujoco", ("mujoco", interleaved_setup))
    cases = box_pairs(5)
    got = accuracy.peer_results("mujoco", "box_box", cases)["mujoco"]
    assert [float(c.depths[0]) for c in got] == [0.0, 1.0, 2.0, 3.0, 4.0]


@pytest.mark.parametrize("layout", ["one missing", "one extra", "out of order", "another group"])
def test_a_peer_list_that_does_not_match_the_cases_is_refused(monkeypatch, layout):
    def setup(boxes, spheres, sphere_boxes, capsules):
        items = [fake_mujoco_item("mujoco", b, float(i)) for i, b in enumerate(boxes)]
        if layout == "one missing":
            del items[2]
        elif layout == "one extra":
            items.append(fake_mujoco_item("mujoco", boxes[0], 0.0))
        elif layout == "out of order":
            items[1], items[2] = items[2], items[1]
        else:
            items[3].group = "sphere_box"
        return items

    monkeypatch.setitem(others.LIBRARIES, "mujoco", ("mujoco", setup))
    with pytest.raises(RuntimeError, match="mujoco"):
        accuracy.peer_results("mujoco", "box_box", box_pairs(5))


@pytest.mark.parametrize("group", ["box_box", "sphere_sphere", "sphere_box"])
def test_the_real_mujoco_setup_gives_one_result_per_case(group):
    pytest.importorskip("mujoco")
    if group == "box_box":
        cases = box_pairs(4)
        want = [0.1 + 0.01 * i for i in range(4)]
    elif group == "sphere_sphere":
        cases = [S.SpherePair(f"case{i}", "", np.zeros(3), 0.5, np.array([0.0, 0.0, 0.9 - 0.01 * i]), 0.5)
                 for i in range(4)]
        want = [0.1 + 0.01 * i for i in range(4)]
    else:
        cases = [S.SphereBox(f"case{i}", "", np.array([0.0, 0.0, 0.9 - 0.01 * i]), 0.5, np.zeros(3),
                             np.eye(3), np.full(3, 0.5)) for i in range(4)]
        want = [0.1 + 0.01 * i for i in range(4)]
    got = accuracy.peer_results("mujoco", group, cases)["mujoco"]
    assert [float(np.max(c.depths)) for c in got] == pytest.approx(want, abs=1e-9)
