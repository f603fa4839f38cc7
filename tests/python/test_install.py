"""Installing the package as a user does, and where it finds the module."""
import hashlib
import os
import random
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import SOURCE

MODULE = Path(os.environ["MARVANE_MODULE"]).resolve()
PROBE = "import marvane; print(marvane.module_path()); print(marvane.module_version())"


def run_python(python, code, env, cwd):
    return subprocess.run([str(python), "-c", code], env=env, cwd=cwd, capture_output=True, text=True, timeout=60)


def clean_env(**more):
    env = {k: v for k, v in os.environ.items()
           if k not in ("MARVANE_MODULE", "PYTHONPATH", "LD_LIBRARY_PATH", "MARVANE_BUNDLE")}
    env.update(more)
    return env


@pytest.mark.parametrize("setting, library_path, loaded", [
    ("file", None, str(MODULE)),
    ("folder", None, str(MODULE)),
    (None, "bin", MODULE.name),  # the dynamic loader's own search
])
def test_the_module_is_found_from_the_setting_or_the_library_path(tmp_path, setting, library_path, loaded):
    env = clean_env(PYTHONPATH=str(SOURCE / "bindings" / "python" / "src"))
    if setting == "file":
        env["MARVANE_MODULE"] = str(MODULE)
    elif setting == "folder":
        env["MARVANE_MODULE"] = str(MODULE.parent)
    if library_path:
        env["LD_LIBRARY_PATH"] = str(MODULE.parent)
    result = run_python(sys.executable, PROBE, env, tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [loaded, "3.12.0.0"]


@pytest.mark.parametrize("setting", [None, "/nonexistent/libMarvane31.so"])
def test_a_missing_module_says_how_to_name_it(tmp_path, setting):
    env = clean_env(PYTHONPATH=str(SOURCE / "bindings" / "python" / "src"))
    if setting:
        env["MARVANE_MODULE"] = setting
    code = ("import marvane\ntry:\n    print('loaded', marvane.module_path())\n"
            "except marvane.LoadError as e:\n    print(e)\n")
    result = run_python(sys.executable, code, env, tmp_path)
    assert result.returncode == 0, result.stderr
    if not setting and result.stdout.startswith("loaded"):
        pytest.skip("a module is installed on this system's library path: " + result.stdout)
    assert "MARVANE_MODULE" in result.stdout
    if setting:
        assert setting in result.stdout


def test_offline_install_into_a_virtual_environment_prints_a_job(printers, tmp_path):
    printer = printers("rova")
    tree = tmp_path / "python"
    shutil.copytree(SOURCE / "bindings" / "python", tree,
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__", "lib"))
    venv = tmp_path / "venv"
    # Debian's pip from the system site: the same pip a venv of its own would
    # carry, without the seconds ensurepip takes.
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", str(venv)],
                   check=True, timeout=60)
    python = venv / "bin" / "python"
    install = subprocess.run(
        [str(python), "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-index", str(tree)],
        env=clean_env(MARVANE_BUNDLE=str(MODULE.parent)), cwd=tmp_path, capture_output=True, text=True,
        timeout=120)
    assert install.returncode == 0, install.stdout + install.stderr

    job = random.Random(7).randbytes(200000)
    (tmp_path / "job.prn").write_bytes(job)
    script = ("import marvane\n"
              "print(marvane.module_path())\n"
              f"with marvane.open_port('{printer.address}', family='rova') as port:\n"
              "    port.lock()\n"
              "    print(port.send(open('job.prn', 'rb').read()))\n")
    result = run_python(python, script, clean_env(), tmp_path)
    assert result.returncode == 0, result.stderr
    path, sent = result.stdout.split()
    assert Path(path).is_relative_to(venv) and Path(path).name == MODULE.name
    assert int(sent) == len(job)
    done = printer.finished_job()
    assert (done.bytes, done.sha256) == (len(job), hashlib.sha256(job).hexdigest())
