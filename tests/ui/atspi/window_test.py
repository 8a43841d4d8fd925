#!/usr/bin/env python3
"""What a screen reader reads from the window and what the keyboard does with it, from outside.

window_test.py --program PATH/zephyrdrop --scene PATH/zd_a11y_scene [--shots DIR]

The real program (pairing card and dialog, its own code as the running instance reports it on the command line)
and the workspace scene (badge, status line, transfer bar, address hint, tables). Needs Xvfb, a session bus and
the accessibility bus: tests/ui/with_xvfb_tray dbus-run-session -- python3 window_test.py ...
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_check as dc  # noqa: E402

ARGS = None
ACCENT = dc.colour("#1f6feb")
CARD = dc.colour("#ffffff")
BUTTON_BORDER = dc.colour("#c3c9d0")


def spoken(code):
    return f"{code[:3]} {code[3:]}"


def shot(name):
    if ARGS.shots:
        dc.screen(os.path.join(ARGS.shots, name + ".png"))


def mid_row(accessible, columns):
    """Pixels of the accessible's middle row at these offsets from its left edge."""
    x, y, width, height = dc.extents(accessible)
    row = dc.pixels(x, y + height // 2, max(columns) + 1, 1)[0]
    return [row[c] for c in columns]


def flat_ring(row):
    """A blue button's ring: a line in the accent colour at the edge, a white gap, then the face."""
    return dc.near(row[0], ACCENT) and dc.near(row[3], CARD) and dc.near(row[8], ACCENT)


def looks(accessible, test, what):
    """Waits until the middle row of the accessible's pixels passes test (the repaint follows the focus)."""
    dc.wait_for(lambda: test(mid_row(accessible, range(12))), timeout=5.0, what=what,
                details=lambda: f"pixels: {mid_row(accessible, range(12))}")


def tab_to(root, probe, what, limit=30):
    """Presses Tab until probe() finds the focused accessible."""
    for _ in range(limit):
        found = [node for node in probe() if dc.focused(node)]
        if found:
            return found[0]
        dc.keys("Tab")
    raise AssertionError(f"Tab never reached {what}:\n{dc.dump(root)}")


class Program:
    """A program in a HOME of its own; `app` is its accessible application."""

    def __init__(self, command, stdin=None):
        self.home = tempfile.mkdtemp(prefix="zd-atspi-")
        self.log = open(os.path.join(self.home, "program.log"), "w+")
        self.process = subprocess.Popen(command, env=dc.program_environment(self.home), stdin=stdin,
                                        stdout=subprocess.PIPE if stdin else self.log, stderr=self.log, text=True)
        self.app = dc.application(self.process.pid)

    def stop(self, quit_command=None):
        if quit_command:
            subprocess.run(quit_command, env=dc.program_environment(self.home), capture_output=True, timeout=30)
        if self.process.stdin:
            self.process.stdin.close()
        try:
            code = self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        if self.process.stdout:
            self.process.stdout.close()
        self.log.seek(0)
        output = self.log.read()
        self.log.close()
        shutil.rmtree(self.home, ignore_errors=True)
        if code != 0:
            raise AssertionError(f"the program ended with {code}:\n{output}")


class PairingCard(unittest.TestCase):
    """The real program on its first start: the pairing card, the dialog, the menus."""

    @classmethod
    def setUpClass(cls):
        cls.program = Program([ARGS.program])
        cls.app = cls.program.app
        cls.window = dc.wait_for(lambda: dc.find_all(cls.app, role="frame", prefix="Zephyrdrop"), what="the window")[0]
        dc.focus_window(cls.program.process.pid)

    @classmethod
    def tearDownClass(cls):
        cls.program.stop([ARGS.program, "--quit-running"])

    def command(self, *args):
        done = subprocess.run([ARGS.program, *args, "--json"], env=dc.program_environment(self.program.home),
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def card_code(self):
        return dc.find(self.window, role="label", prefix="Eigener Code")

    def wait_spoken(self, root, caption, code):
        expected = f"{caption}: {spoken(code)}"
        dc.wait_for(lambda: dc.find_all(root, role="label", name=expected), what=repr(expected),
                    details=lambda: dc.dump(root))

    def test_1_the_own_code_is_spoken_with_its_digits_and_kept_current(self):
        self.wait_spoken(self.window, "Eigener Code", self.command("code")["code"])
        # A code made from outside (the command line asks the running instance) reaches the name at once.
        renewed = self.command("code", "--new")["code"]
        self.wait_spoken(self.window, "Eigener Code", renewed)
        # The caption beside it stays a caption; the digits are said once, by the code itself.
        self.assertEqual(len(dc.find_all(self.window, prefix="Eigener Code:")), 1)

    def test_2_enter_and_space_press_the_focused_button(self):
        button = tab_to(self.window, lambda: dc.find_all(self.window, role="push button", name="Neuer Code"),
                        "Neuer Code")
        for key in ("Return", "space", "KP_Enter"):
            before = self.command("code")["code"]
            dc.keys(key)
            after = dc.wait_for(lambda: self.command("code")["code"] != before and self.command("code")["code"],
                                what=f"{key} to make a new code")
            self.wait_spoken(self.window, "Eigener Code", after)
        self.assertTrue(dc.focused(button))

    def test_3_the_focused_buttons_show_a_ring_in_the_accent_colour(self):
        blue = tab_to(self.window, lambda: dc.find_all(self.window, role="push button", name="Gerät koppeln"),
                      "Gerät koppeln")
        looks(blue, flat_ring, "a ring with a gap around the blue button")
        shot("blue-button-focused")
        compact = tab_to(self.window, lambda: dc.find_all(self.window, role="push button", name="Neuer Code"),
                         "Neuer Code")
        looks(compact, lambda row: all(dc.near(p, ACCENT) for p in row[0:2]), "the accent border of Neuer Code")
        shot("compact-button-focused")
        # Without the focus the blue button is one face again, and the themed one has its grey border.
        looks(blue, lambda row: all(dc.near(p, ACCENT) for p in row[0:9]), "the blue button without its ring")
        tab_to(self.window, lambda: dc.find_all(self.window, role="push button", name="Gerät koppeln"), "back")
        looks(compact, lambda row: dc.near(row[0], BUTTON_BORDER, 40), "the grey border of Neuer Code")

    def test_4_f10_and_the_mnemonics_open_the_menus(self):
        def popup_of(title):
            item = dc.find(self.window, role="menu", name=title, only_showing=False) \
                if dc.find_all(self.window, role="menu", name=title, only_showing=False) \
                else dc.find(self.window, role="menu item", name=title)
            return [child for child in dc.walk(item) if child.getRoleName() == "popup menu" and dc.showing(child)]

        dc.keys("F10")
        dc.wait_for(lambda: popup_of("Datei"), what="F10 to open the menu Datei", details=lambda: dc.dump(self.app))
        shot("f10-menu")
        dc.keys("Escape", "Escape")
        dc.wait_for(lambda: not popup_of("Datei"), what="Escape to close it")
        dc.keys("alt+e")
        dc.wait_for(lambda: popup_of("Einstellungen"), what="Alt+E to open Einstellungen")
        dc.keys("Escape", "Escape")
        dc.wait_for(lambda: not popup_of("Einstellungen"), what="Escape to close it")

    def test_5_the_dialog_speaks_its_code_and_takes_its_mnemonics(self):
        dc.keys("alt+g", "k")  # Geräte → Gerät koppeln…
        dialog = dc.wait_for(lambda: dc.find_all(self.app, role="dialog", name="Gerät koppeln"),
                             what="the pairing dialog", details=lambda: dc.dump(self.app))[0]
        self.wait_spoken(dialog, "Eigener Kopplungscode", self.command("code")["code"])
        before = self.command("code")["code"]
        dc.keys("alt+n")
        renewed = dc.wait_for(lambda: self.command("code")["code"] != before and self.command("code")["code"],
                              what="Alt+N to make a new code")
        self.wait_spoken(dialog, "Eigener Kopplungscode", renewed)
        self.wait_spoken(self.window, "Eigener Code", renewed)
        dc.keys("alt+c")
        dc.wait_for(lambda: [n for n in dc.find_all(dialog, name="Code") if dc.focused(n)],
                    what="Alt+C to put the focus into the code entry", details=lambda: dc.dump(dialog))
        shot("pair-dialog")
        dc.keys("alt+s")
        dc.wait_for(lambda: not dc.find_all(self.app, role="dialog", name="Gerät koppeln"), what="Alt+S to close it")
        # Enter on the focused blue button opens it again. Without a window manager, the main window takes the
        # focus back only when asked.
        dc.focus_window(self.program.process.pid)
        tab_to(self.window, lambda: dc.find_all(self.window, role="push button", name="Gerät koppeln"), "the button")
        dc.keys("Return")
        dc.wait_for(lambda: dc.find_all(self.app, role="dialog", name="Gerät koppeln"), what="Enter to open it")
        dc.keys("Escape")
        dc.wait_for(lambda: not dc.find_all(self.app, role="dialog", name="Gerät koppeln"), what="Escape to close")


class Workspace(unittest.TestCase):
    """The workspace scene: a paired device heard at a new address, a status text, a run at 25 %."""

    @classmethod
    def setUpClass(cls):
        cls.program = Program([ARGS.scene], stdin=subprocess.PIPE)
        assert cls.program.process.stdout.readline().strip() == "ready"
        cls.window = dc.wait_for(lambda: dc.find_all(cls.program.app, role="frame", prefix="Zephyrdrop"),
                                 what="the window")[0]

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()

    def named(self, name, role=None):
        return dc.wait_for(lambda: dc.find_all(self.window, role=role, name=name), what=repr(name),
                           details=lambda: dc.dump(self.window))[0]

    def test_1_badge_status_bar_and_hint_carry_their_values(self):
        self.named("Verbindung: Verbunden", "label")
        self.named("Status: Sende notizen.txt …", "label")
        bar = self.named("Übertragung: 25 %", "progress bar")
        self.assertEqual(dc.value(bar), 25)
        hint = self.named("Unter neuer, unbestätigter Adresse 10.0.0.9 gesehen · dorthin wird nichts gesendet",
                          "label")
        self.assertIn("sobald sich das Gerät von dort meldet", hint.description)

    def test_2_the_tables_and_the_send_button_show_the_focus(self):
        table = self.named("Dateien zum Senden", "tree")
        dc.focus_window(self.program.process.pid)
        grey_frame = lambda row: dc.near(row[0], BUTTON_BORDER, 40)  # noqa: E731
        looks(table, grey_frame, "the file table's grey frame")
        tab_to(self.window, lambda: dc.find_all(self.window, role="tree", name="Dateien zum Senden"), "the file table")
        looks(table, lambda row: all(dc.near(p, ACCENT) for p in row[0:2]), "the file table's ring")
        shot("file-table-focused")
        send = tab_to(self.window, lambda: dc.find_all(self.window, role="push button", name="An Laptop senden"),
                      "the send button")
        looks(send, flat_ring, "a ring with a gap around the send button")
        shot("send-button-focused")
        looks(table, grey_frame, "the file table to give up its ring")

    def test_3_the_names_follow_every_change(self):
        self.program.process.stdin.write("next\n")
        self.program.process.stdin.flush()
        self.assertEqual(self.program.process.stdout.readline().strip(), "moved")
        bar = self.named("Übertragung: 100 %", "progress bar")
        self.assertEqual(dc.value(bar), 100)
        self.named("Status: Fertig: 1 Datei gesendet", "label")
        self.named("Verbindung: Nicht erreichbar", "label")
        dc.wait_for(lambda: not dc.find_all(self.window, prefix="Unter neuer"), what="the hint to go")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--scene", required=True)
    parser.add_argument("--shots", help="a folder for screenshots to look at")
    ARGS, rest = parser.parse_known_args()
    if ARGS.shots:
        os.makedirs(ARGS.shots, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
