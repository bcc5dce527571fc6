"""One version everywhere: the package's metadata, the extension and the banner."""
import importlib.metadata
import re
from pathlib import Path

import larch_tvl2 as larch
from larch_tvl2 import _larch

ROOT = Path(__file__).resolve().parents[2]


def test_the_version_is_the_projects_everywhere():
    declared = re.search(r"project\(larch\s+VERSION\s+([0-9.]+)",
                         (ROOT / "CMakeLists.txt").read_text()).group(1)
    assert larch.__version__ == declared
    assert importlib.metadata.version("larch-tvl2") == declared
    assert f"\nVersion {declared}\n\n" in _larch.banner_text("uint8")
