"""Reading a running program as a screen reader does, and driving it as a person does.

The tree comes from AT-SPI (pyatspi), not from the toolkit's own accessors: what is asserted here is what
assistive technology gets. Keys go through xdotool to the focused window, pictures come from ImageMagick's
import. Run under Xvfb with a D-Bus session bus (tests/ui/with_xvfb_tray dbus-run-session -- ...); the program
needs QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 (see program_environment).
"""

import os
import subprocess
import time

try:
    import pyatspi
except ImportError as error:  # scripts/bootstrap installs python3-pyatspi
    raise SystemExit(f"pyatspi is missing ({error}); install python3-pyatspi") from error


def program_environment(home):
    """The environment for a program under test: its own HOME, X, and the accessibility bridge switched on."""
    env = dict(os.environ)
    env.update(HOME=home, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    env.pop("XDG_CONFIG_HOME", None)
    return env


def wait_for(probe, timeout=15.0, what="the condition", details=None):
    """Polls probe() until it returns something true and returns that; fails naming `what` (and details())."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = probe()
            if value:
                return value
        except Exception as error:  # an object that went away while it was read: ask again
            last_error = error
        time.sleep(0.1)
    extra = f"\n{details()}" if details else ""
    raise AssertionError(f"timed out waiting for {what} (last error: {last_error}){extra}")


def application(pid, timeout=20.0):
    """The accessible application of the process `pid`, once it shows a window."""
    def probe():
        desktop = pyatspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            app = desktop.getChildAtIndex(index)
            if app is not None and app.get_process_id() == pid and app.childCount > 0:
                return app
        return None
    return wait_for(probe, timeout, f"the accessible application of process {pid}")


def showing(accessible):
    return accessible.getState().contains(pyatspi.STATE_SHOWING)


def focused(accessible):
    return accessible.getState().contains(pyatspi.STATE_FOCUSED)


def walk(root):
    """Every accessible below root (root included), depth first."""
    stack = [root]
    while stack:
        node = stack.pop()
        if node is None:
            continue
        yield node
        stack.extend(node.getChildAtIndex(i) for i in reversed(range(node.childCount)))


def find_all(root, role=None, name=None, prefix=None, only_showing=True):
    """The accessibles with that role name ("label", "push button", ...) and name (exact or by prefix)."""
    found = []
    for node in walk(root):
        if role is not None and node.getRoleName() != role:
            continue
        if name is not None and node.name != name:
            continue
        if prefix is not None and not node.name.startswith(prefix):
            continue
        if only_showing and not showing(node):
            continue
        found.append(node)
    return found


def find(root, **criteria):
    """The one accessible that matches; fails with the tree when there is none or more than one."""
    found = find_all(root, **criteria)
    if len(found) != 1:
        raise AssertionError(f"{len(found)} accessibles match {criteria}:\n{dump(root)}")
    return found[0]


def value(accessible):
    return accessible.queryValue().currentValue


def dump(root):
    """The tree as text: role, name, description, value and whether it is on screen."""
    lines = []

    def visit(node, depth):
        try:
            text = f"[{node.getRoleName()}] {node.name!r}"
            if node.description:
                text += f" ({node.description!r})"
            try:
                text += f" value={node.queryValue().currentValue}"
            except NotImplementedError:
                pass
            if not showing(node):
                text += " hidden"
            if focused(node):
                text += " FOCUSED"
        except Exception as error:
            text = f"? {error}"
        lines.append("  " * depth + text)
        for index in range(node.childCount):
            visit(node.getChildAtIndex(index), depth + 1)

    visit(root, 0)
    return "\n".join(lines)


def extents(accessible):
    """(x, y, width, height) on the screen."""
    box = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


def focus_window(pid, title="^Zephyrdrop"):
    """Gives the keyboard focus to the visible window of process `pid` whose title matches (there is no window
    manager to do it on a click)."""
    def probe():
        found = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", title],
                               capture_output=True, text=True).stdout.split()
        return found[-1] if found else None
    window = wait_for(probe, what=f"a visible window of process {pid}")
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)


def keys(*names):
    """Key presses to the focused window, as a person types them: "Tab", "Return", "space", "F10", "alt+d"."""
    for name in names:
        subprocess.run(["xdotool", "key", "--clearmodifiers", name], check=True)
        time.sleep(0.15)


def screen(path):
    """A picture of the whole screen (for a person to look at, or for pixels)."""
    subprocess.run(["import", "-window", "root", path], check=True)


def pixels(x, y, width, height):
    """The screen's pixels in that rectangle as rows of (r, g, b)."""
    raw = subprocess.run(["import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                          "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout
    if len(raw) != width * height * 3:
        raise AssertionError(f"expected {width}x{height} pixels, got {len(raw)} bytes")
    return [[tuple(raw[(row * width + col) * 3:(row * width + col) * 3 + 3]) for col in range(width)]
            for row in range(height)]


def colour(text):
    """'#1f6feb' as (31, 111, 235)."""
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


def near(pixel, expected, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, expected))
