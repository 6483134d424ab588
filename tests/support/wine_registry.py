"""The registry of a Wine prefix as the Windows tests read it: through tarnwick_test_registry.exe
(registry_tool.h), one Wine process for any number of keys in both views."""

import json
import os

import wine_process


def _own_name(path):
    """The key as Windows names it: the table writes SOFTWARE, the key itself is Software, and a
    registry dump names a key as it is named."""
    return "Software" + path[len("SOFTWARE"):] if path.upper().startswith("SOFTWARE\\") else path


def _load_browsers():
    """What the tests know of the browsers, made by the build from the program's browser table
    (cmake/browser_facts.cmake); ctest names the file in TARNWICK_BROWSERS_JSON."""
    path = os.environ.get("TARNWICK_BROWSERS_JSON")
    if not path:
        raise RuntimeError("TARNWICK_BROWSERS_JSON is not set: it names the build's "
                           "browser_facts/browsers.json, which ctest passes to the Windows tests")
    with open(path, encoding="utf-8") as table:
        browsers = json.load(table)
    for browser in browsers["browsers"]:
        browser["key"] = _own_name(browser["key"])
        browser["keys"] = [_own_name(k) for k in browser["keys"]]
        browser["policies"] = _own_name(browser["policies"])
    browsers["installed_keys"] = {name: [_own_name(k) for k in keys]
                                  for name, keys in browsers["installed_keys"].items()}
    return browsers


BROWSERS = _load_browsers()
# The keys the tests clean before a case and compare after it, below Software: the folders of
# the browsers' vendors that install may make (and uninstall removes), and of their policies.
VENDOR_KEYS = [
    "Software\\Google", "Software\\Chromium", "Software\\Microsoft\\Edge", "Software\\Mozilla",
    "Software\\BraveSoftware",
    "Software\\Policies\\Google", "Software\\Policies\\Chromium",
    "Software\\Policies\\Microsoft\\Edge", "Software\\Policies\\BraveSoftware",
    "Software\\Policies\\Mozilla",
]
_uncovered = [key for browser in BROWSERS["browsers"]
              for key in browser["keys"] + ([browser["policies"]] if browser["policies"] else [])
              if not any(key.lower() == v.lower() or key.lower().startswith(v.lower() + "\\")
                         for v in VENDOR_KEYS)]
if _uncovered:
    raise RuntimeError(f"keys the program reads that the tests neither clean nor compare (add "
                       f"their vendor's key to VENDOR_KEYS): {_uncovered}")
ROOT_NAMES = {"HKCU": "HKEY_CURRENT_USER", "HKLM": "HKEY_LOCAL_MACHINE"}
REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD = 1, 2, 3, 4, 7, 11


def views(root):
    """HKCU is one tree for 32- and 64-bit programs; HKLM\\Software has a view for each."""
    return [64] if root == "HKCU" else [64, 32]


def key(root, path, view=64, depth=None):
    item = {"root": root, "view": view, "key": path}
    if depth is not None:
        item["depth"] = depth
    return item


def host_keys():
    """{browser: the first host key it reads}, as reg.exe names them below a root."""
    return {browser["name"]: browser["key"] for browser in BROWSERS["browsers"]}


def installed_keys(manifest_format):
    """The host keys that install and the packages write for a manifest format."""
    return BROWSERS["installed_keys"][manifest_format]


def vendor_keys():
    """The vendor keys in both roots and, under HKLM, in both views."""
    return [key(root, path, view) for root in ROOT_NAMES for view in views(root)
            for path in VENDOR_KEYS]


class Registry:
    def __init__(self, wine_run, tool, env=None):
        self.wine_run = wine_run
        self.tool = tool
        self.env = env

    def request(self, dump=(), remove=()):
        """Removes the keys of `remove`, then returns every key of `dump` that exists, with
        everything below it: [{"root", "view", "key", "values": [...], "subkeys": [...]}]."""
        body = json.dumps({"remove": list(remove), "dump": list(dump)}).encode()
        result = wine_process.run([self.wine_run, self.tool], input=body, capture_output=True,
                                  env=self.env, timeout=300)
        if result.returncode == 0:
            return json.loads(result.stdout)["keys"]
        errors = result.stderr.decode(errors="replace") or (
            "(nothing on its standard error, where each of its own failures says why)")
        raise AssertionError(f"tarnwick_test_registry failed with status {result.returncode}: "
                             f"{errors}")

    def remove(self, keys):
        self.request(remove=keys)

    def dump(self, keys):
        return self.request(dump=keys)


def value_text(value):
    """The text of a REG_SZ or REG_EXPAND_SZ value, without its terminating NUL."""
    data = bytes.fromhex(value["data"]).decode("utf-16-le", errors="replace")
    return data[:-1] if data.endswith("\0") else data


def default_text(keys, root, path, view=64):
    """The default value of the key, when it is a REG_SZ; None when the key or value is missing."""
    for found in keys:
        if (found["root"], found["view"], found["key"].lower()) == (root, view, path.lower()):
            for value in found["values"]:
                if value["name"] == "" and value["type"] == REG_SZ:
                    return value_text(value)
    return None


def reg_name(found):
    """The key's name as reg export writes it; HKLM's 32-bit view is its Wow6432Node."""
    path = found["key"]
    if found["view"] == 32:
        head, _, rest = path.partition("\\")
        path = f"{head}\\Wow6432Node\\{rest}"
    return f"{ROOT_NAMES[found['root']]}\\{path}"


def reg_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def reg_lines(keys):
    """The keys as the lines of a .reg file without its header and blank lines, as reg export
    writes them (except that long hex values stay on one line)."""
    lines = []
    for found in keys:
        lines.append(f"[{reg_name(found)}]")
        for value in found["values"]:
            name = "@" if value["name"] == "" else reg_string(value["name"])
            data = bytes.fromhex(value["data"])
            if value["type"] == REG_SZ:
                shown = reg_string(value_text(value))
            elif value["type"] == REG_DWORD and len(data) == 4:
                shown = f"dword:{int.from_bytes(data, 'little'):08x}"
            else:
                kind = "hex" if value["type"] == REG_BINARY else f"hex({value['type']:x})"
                shown = f"{kind}:" + ",".join(f"{b:02x}" for b in data)
            lines.append(f"{name}={shown}")
    return lines
