"""The scene example on a local Dask cluster: the same bits as one process.

Needs the ``dask`` extra (``pip install ".[dask]"``); skipped without it. The
cluster has two worker processes on 127.0.0.1 and is shared by the tests of
this module; the test that kills a worker runs last.
"""

import importlib.util
import os
import signal
import sys
import time
from pathlib import Path

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "dask_scenes.py"
if not EXAMPLE.exists():
    pytest.skip("the examples are not beside the tests", allow_module_level=True)

_spec = importlib.util.spec_from_file_location("dask_scenes", EXAMPLE)
scenes = importlib.util.module_from_spec(_spec)
sys.modules["dask_scenes"] = scenes
_spec.loader.exec_module(scenes)

CFG = scenes.Config(frames=4)
SCENES = 48
TIMEOUT = 120  # seconds for any one wait on the cluster; a run takes a few


@pytest.fixture(scope="module")
def mesh():
    return scenes.terrain(60)


@pytest.fixture(scope="module")
def serial(mesh):
    rows = scenes.run_serial(SCENES, mesh, CFG)
    # Both kinds of contact, in every scene: the comparisons below mean something.
    assert set(np.unique(rows["kind"])) == {scenes.BOX_BOX, scenes.CAPSULE_TERRAIN}
    assert len(np.unique(rows["scene"])) == SCENES
    return rows


@pytest.fixture(scope="module")
def client():
    cluster = scenes.local_cluster(2)
    c = distributed.Client(cluster, timeout=TIMEOUT)
    c.wait_for_workers(2, timeout=TIMEOUT)
    # The workers import the example as this process does (also a restarted one).
    c.upload_file(str(EXAMPLE))
    try:
        yield c
    finally:
        c.close()
        cluster.close()


def per_scene(rows):
    """Each scene's rows as bytes, so that a lost or doubled row is named."""
    bounds = np.searchsorted(rows["scene"], np.arange(SCENES + 1))
    return {s: rows[bounds[s]:bounds[s + 1]].tobytes() for s in range(SCENES)}


def run(client, mesh, shard, task=scenes.run_shard):
    mesh_future = scenes.scatter(client, mesh)
    futures = scenes.submit(client, SCENES, mesh_future, CFG, shard, task)
    distributed.wait(futures, timeout=TIMEOUT)
    return scenes.gather(client, futures)


def test_serial_rows_do_not_depend_on_shards(mesh, serial):
    assert scenes.run_serial(SCENES, mesh, CFG, shard=5).tobytes() == serial.tobytes()


@pytest.mark.parametrize("shard", [1, 7, SCENES])
def test_cluster_equals_serial(client, mesh, serial, shard):
    rows, pids = run(client, mesh, shard)
    assert rows.dtype == scenes.ROW
    assert per_scene(rows) == per_scene(serial)
    assert rows.tobytes() == serial.tobytes()
    assert os.getpid() not in pids
    if shard == 1:
        assert len(set(pids)) == 2  # both workers took part


def _mesh_answers(mesh):
    """Everything a mesh says about a fixed set of capsules, as bytes."""
    rng = np.random.default_rng(11)
    lo, hi = mesh.triangles.reshape(-1, 3).min(0), mesh.triangles.reshape(-1, 3).max(0)
    cp0 = rng.uniform(lo, hi, (200, 3))
    cp1 = cp0 + rng.normal(0.0, 0.5, (200, 3))
    radius = rng.uniform(0.05, 0.5, 200)
    m, cap = len(cp0), 32
    out = (np.zeros(m, np.int32), np.zeros((m, cap), np.int64), np.zeros((m, cap, 3)),
           np.zeros((m, cap, 3)), np.zeros((m, cap)))
    mesh.capsule_contacts_batch(cp0, cp1, radius, *out)
    assert out[0].sum() > 0
    return b"".join(a.tobytes() for a in out) + mesh.triangles.tobytes(), os.getpid()


def test_scattered_mesh_answers_alike_in_a_worker(client, mesh):
    future = scenes.scatter(client, mesh)
    there, pid = client.submit(_mesh_answers, future, pure=False).result(timeout=TIMEOUT)
    here, _ = _mesh_answers(mesh)
    assert pid != os.getpid()
    assert there == here


def _slow_shard(scenes_of_shard, mesh, cfg):
    # Long enough that a worker is killed while it holds tasks and results.
    time.sleep(0.15)
    return scenes.run_shard(scenes_of_shard, mesh, cfg)


def _retried(keys, dask_scheduler=None):
    tasks = dask_scheduler.tasks
    return sum(tasks[k].suspicious > 0 for k in keys if k in tasks)


def test_killed_worker_loses_and_doubles_nothing(client, mesh, serial):
    mesh_future = scenes.scatter(client, mesh)
    futures = scenes.submit(client, SCENES, mesh_future, CFG, 2, _slow_shard)
    # Kill a worker once some shards are done and it is busy with others.
    deadline = time.monotonic() + TIMEOUT
    pids = client.run(os.getpid)
    busy = []
    while not busy:
        assert time.monotonic() < deadline
        time.sleep(0.02)
        if sum(f.done() for f in futures) >= 3:
            busy = [w for w, keys in client.processing().items() if keys and w in pids]
    assert sum(f.done() for f in futures) < len(futures)
    victim = pids[busy[0]]
    os.kill(victim, signal.SIGKILL)
    distributed.wait(futures, timeout=TIMEOUT)
    rows, where = scenes.gather(client, futures)
    # The shards the killed process was running were run again elsewhere.
    assert client.run_on_scheduler(_retried, [f.key for f in futures]) > 0
    assert victim not in where
    assert per_scene(rows) == per_scene(serial)
    assert rows.tobytes() == serial.tobytes()
