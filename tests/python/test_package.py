"""The package installs with pip, offline, into a virtual environment, and
its command line and type information come with it."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest
from conftest import SOURCE


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A virtual environment over this interpreter's packages (Dask and
    setuptools from Debian), with the package installed by pip offline."""
    where = tmp_path_factory.mktemp("venv") / "env"
    made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(where)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    if made.returncode != 0:
        pytest.skip(f"{sys.executable} cannot make a venv (Debian: python3-venv): "
                    f"{made.stdout.decode(errors='replace')[-300:]}")
    # PIP_* keep pip off the network and its cache: the build uses the
    # setuptools the environment already sees.
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
               PIP_NO_CACHE_DIR="1")
    env.pop("PYTHONPATH", None)
    build = tmp_path_factory.mktemp("source")
    # Built from a copy, so that the source tree is left as it was.
    subprocess.run(["cp", "-r", os.path.join(SOURCE, "python"), str(build)], check=True)
    installed = subprocess.run([str(where / "bin" / "python"), "-m", "pip", "install",
                                "--no-build-isolation", str(build / "python")],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                               timeout=300)
    assert installed.returncode == 0, installed.stdout.decode(errors="replace")
    return where, env


def test_console_script_and_module_give_the_same_help(venv, tmp_path):
    where, env = venv
    script = subprocess.run([str(where / "bin" / "hl7reader-convert"), "--help"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            cwd=str(tmp_path), timeout=60)
    assert script.returncode == 0, script.stderr
    assert script.stdout.startswith(b"usage: hl7reader-convert ")
    for option in (b"--timeout SECONDS", b"--bytes-per-task SIZE", b"--scheduler"):
        assert option in script.stdout
    assert b"3 not finished" in script.stdout
    module = subprocess.run([str(where / "bin" / "python"), "-m", "hl7reader", "--help"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            cwd=str(tmp_path), timeout=60)
    assert module.returncode == 0, module.stderr
    assert module.stdout == script.stdout


def test_the_installed_package_is_typed_and_leaves_dask_alone(venv, tmp_path):
    where, env = venv
    probe = ("import dask, importlib.util, os, hl7reader; "
             "print(os.path.exists(os.path.join(os.path.dirname(hl7reader.__file__), 'py.typed')));"
             "print(importlib.util.find_spec('hl7reader.dask') is None);"
             "print(dask.__name__, 'hl7reader' not in dask.__file__)")
    done = subprocess.run([str(where / "bin" / "python"), "-c", probe], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=env, cwd=str(tmp_path), timeout=60)
    if b"No module named 'dask'" in done.stderr:
        pytest.skip(f"no Dask for {sys.executable}")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [b"True", b"True", b"dask", b"True"]


def test_without_dask_the_hint_fits_the_interpreter(venv, tmp_path):
    where, env = venv
    # Dask made unimportable for this one run.
    blocker = tmp_path / "blocker"
    blocker.mkdir()
    (blocker / "distributed.py").write_text("raise ImportError('blocked for the test')\n")
    done = subprocess.run([str(where / "bin" / "hl7reader-convert"), "in", "out"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=dict(env, PYTHONPATH=str(blocker)), cwd=str(tmp_path), timeout=60)
    assert done.returncode == 2
    python = os.path.join(str(where), "bin", "python")
    assert f"Dask is not importable by {python}".encode() in done.stderr
    assert f"{python} -m pip install distributed pandas".encode() in done.stderr


def test_the_type_hints_hold(tmp_path):
    try:
        import mypy  # noqa: F401
    except ImportError:
        pytest.skip(f"mypy is not importable by {sys.executable} (Debian: python3-mypy)")
    checked = subprocess.run(
        [sys.executable, "-m", "mypy", "--ignore-missing-imports", "--disallow-untyped-defs",
         "--cache-dir", str(tmp_path / "cache"), os.path.join(SOURCE, "python", "hl7reader")],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    assert checked.returncode == 0, checked.stdout.decode(errors="replace")


def test_the_venv_route_converts_with_workers_started_as_the_guide_says(venv, tmp_path, hl7dump):
    """docs/scale-out.md: a scheduler and a worker started by the venv's
    python (-m distributed.cli.dask_worker), the venv's hl7reader-convert,
    no PYTHONPATH: the run converts. A worker started by an interpreter
    without the package is named, with the command that works (status 2)."""
    import socket
    import time

    from conftest import lab_message, write
    where, env = venv
    python = str(where / "bin" / "python")
    probe = subprocess.run([python, "-c", "import distributed"], env=env, timeout=60)
    if probe.returncode != 0:
        pytest.skip(f"no Dask for {sys.executable}")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        address = f"tcp://127.0.0.1:{s.getsockname()[1]}"
    folder = tmp_path / "in"
    folder.mkdir()
    for number in range(10):
        write(str(folder), f"lab-{number}.hl7", lab_message(number))
    log = open(tmp_path / "cluster.log", "wb")
    started: list[subprocess.Popen] = []

    def start(*command: str) -> None:
        started.append(subprocess.Popen(list(command), stdout=log, stderr=log, env=env,
                                        cwd=str(tmp_path), start_new_session=True))

    def convert(output: str) -> subprocess.CompletedProcess:
        return subprocess.run([str(where / "bin" / "hl7reader-convert"), "--scheduler", address,
                               "--hl7dump", hl7dump, "--no-progress", str(folder), output],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                              cwd=str(tmp_path), timeout=120)

    def workers() -> int:
        check = subprocess.run([python, "-c", "import distributed, sys; c = distributed.Client("
                                f"{address!r}, timeout='5s'); print(len(c.scheduler_info()"
                                "['workers']))"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, env=env, timeout=60)
        return int(check.stdout or 0)

    def wait_for_workers(count: int) -> None:
        deadline = time.monotonic() + 60
        while workers() != count:
            assert time.monotonic() < deadline, (tmp_path / "cluster.log").read_text()
            time.sleep(0.5)
    try:
        start(python, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port",
              address.rsplit(":", 1)[1], "--no-dashboard")
        start(python, "-m", "distributed.cli.dask_worker", address, "--nthreads", "1",
              "--no-dashboard", "--host", "127.0.0.1")
        wait_for_workers(1)
        done = convert(str(tmp_path / "out"))
        assert done.returncode == 0, done.stderr
        assert b"10 files: 10 converted" in done.stderr

        # A worker of an interpreter that lacks the package (as Debian's
        # /usr/bin/dask is, for a package installed into a venv).
        bare = tmp_path / "bare"
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages",
                        "--without-pip", str(bare)], check=True, timeout=120)
        start(str(bare / "bin" / "python"), "-m", "distributed.cli.dask_worker", address,
              "--nthreads", "1", "--no-dashboard", "--host", "127.0.0.1")
        wait_for_workers(2)
        refused = convert(str(tmp_path / "out2"))
        assert refused.returncode == 2, refused.stderr
        assert b"cannot import hl7reader" in refused.stderr
        assert b"-m distributed.cli.dask_worker" in refused.stderr
    finally:
        for process in reversed(started):
            os.killpg(process.pid, 15)
        for process in started:
            process.wait(timeout=60)
        log.close()
