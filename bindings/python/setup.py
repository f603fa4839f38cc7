"""Build hook: with MARVANE_BUNDLE set to the folder that holds a built
module (for example build/default/bin), the module and its logging library
are copied into the package's lib folder, so the installed package finds
them without MARVANE_MODULE. Such a wheel is tagged for this platform."""
import os
import shutil
import sys
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py

if sys.platform == "win32":
    FILES = ["Marvane31.dll", "Tessvane.dll"]
else:
    FILES = ["libMarvane31.so", "libTessvane.so"]
BUNDLE = os.environ.get("MARVANE_BUNDLE", "")


class BuildWithModule(build_py):
    def run(self):
        super().run()
        target = Path(self.build_lib) / "marvane" / "lib"
        # An earlier bundling build in the same folder must not leave its
        # copy in a wheel built without one.
        shutil.rmtree(target, ignore_errors=True)
        if not BUNDLE:
            return
        target.mkdir(parents=True, exist_ok=True)
        for name in FILES:
            source = Path(BUNDLE) / name
            if source.is_file():
                shutil.copy2(source, target / name)
            elif name == FILES[0]:
                raise SystemExit(f"MARVANE_BUNDLE: {source} does not exist")


commands = {"build_py": BuildWithModule}
if BUNDLE:
    try:
        from wheel.bdist_wheel import bdist_wheel

        class PlatformWheel(bdist_wheel):
            def finalize_options(self):
                super().finalize_options()
                self.root_is_pure = False

            def get_tag(self):
                _, _, platform = super().get_tag()
                return "py3", "none", platform

        commands["bdist_wheel"] = PlatformWheel
    except ImportError:
        pass

setup(cmdclass=commands)
