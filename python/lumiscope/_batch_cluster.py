"""The cluster a batch run makes of its own on this machine (loopback only, sized to the work,
with Dask's warnings kept from the user), and the scan threads of each worker of a cluster."""

import contextlib
import logging
import os
import socket
import warnings


def _worker_threads(client):
    """Each worker's share of its machine's cores, for a task's scan threads: the cores divided
    by the task slots of all workers on that machine."""
    workers = client.scheduler_info()["workers"]
    cores = client.run(lambda: len(os.sched_getaffinity(0)))
    slots = {}
    for info in workers.values():
        slots[info["host"]] = slots.get(info["host"], 0) + info["nthreads"]
    return {address: max(1, cores.get(address, 1) // slots[info["host"]])
            for address, info in workers.items()}


def _local_workers(renders, cores):
    """The worker processes of a cluster made for `renders` rendering tasks: one per task, up to
    half the cores. A segment's encoder runs on one thread, so one process cannot use a machine:
    its tasks have to run side by side, and each process also keeps a decoder and its frames in
    flight busy beside its scan threads."""
    return max(1, min(renders, cores // 2))


def _port_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


@contextlib.contextmanager
def _quiet_dask():
    """Dask's warnings (a port in use, a slow start) kept from the user: a run made here says
    what went wrong in its own words."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", module=r"(distributed|tornado|dask)(\.|$)")
        yield


def _local_cluster(count, dashboard):
    """A cluster of `count` worker processes of one task slot each on this machine. Every server
    (scheduler, nannies, workers and their HTTP servers) listens on 127.0.0.1 only; the HTTP
    servers, which Dask always starts, answer only health checks unless dashboard is asked for,
    when the scheduler's serves Dask's dashboard on 127.0.0.1:8787 (another port if that one is
    taken)."""
    import dask
    from distributed import Client, Nanny, Scheduler, SpecCluster
    quiet = logging.CRITICAL
    config = {} if dashboard else {"distributed.scheduler.http.routes": ["distributed.http.health"],
                                   "distributed.worker.http.routes": ["distributed.http.health"]}
    port = 8787 if dashboard and _port_free(8787) else 0
    scheduler = {"cls": Scheduler,
                 "options": {"host": "127.0.0.1", "port": 0, "protocol": "tcp://",
                             "dashboard": bool(dashboard), "dashboard_address": f"127.0.0.1:{port}"}}
    worker = {"cls": Nanny,
              "options": {"host": "127.0.0.1", "protocol": "tcp://", "nthreads": 1,
                          "dashboard": False, "dashboard_address": "127.0.0.1:0",
                          "silence_logs": quiet}}
    with dask.config.set(config):
        cluster = SpecCluster(scheduler=scheduler, workers={i: worker for i in range(count)},
                              worker=worker, silence_logs=quiet, name="lumiscope batch")
    try:
        return Client(cluster), cluster
    except BaseException:
        cluster.close()
        raise


def _dashboard_note(cluster):
    link = cluster.dashboard_link
    try:
        import bokeh  # noqa: F401  (Dask's dashboard pages are drawn with it)
    except ImportError:
        base = link.rsplit("/", 1)[0]
        return (f"Dask's dashboard needs Python's bokeh, which is not installed; the scheduler's "
                f"own pages are at {base}/info/main/workers.html")
    return f"Dask's dashboard is at {link}"
