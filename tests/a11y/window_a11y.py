#!/usr/bin/python3
"""The window as a screen reader finds it, from outside.

Starts its own X server (Xvfb), a private session bus and the AT-SPI bus, runs the real
program `sealora --sim` on them with private data folders, and walks the window through
AT-SPI as a screen reader does: controls are found by role and name, clicked with the real
mouse and reached with the real keyboard (xdotool).

Usage: window_a11y.py PATH_TO_SEALORA
Exit status 0: passed; 1: failed; 77: skipped (a tool or the program is missing).
"""
import importlib.util
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
BOUND = 15.0  # seconds any single wait may take


class Failure(Exception):
    pass


class Stack:
    """Xvfb, a session bus and the AT-SPI bus in private folders; everything ends with it."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="sealora-a11y-")
        self.runtime = os.path.join(self.dir, "run")
        os.mkdir(self.runtime, 0o700)
        self.home = os.path.join(self.dir, "home")
        for sub in ("data", "Documents", "tmp"):
            os.makedirs(os.path.join(self.home, sub))
        self.children = []
        self.env = {}

    def spawn(self, argv, env, **kwargs):
        # Each child runs in a session of its own and goes with this process, even if it is killed.
        proc = subprocess.Popen(["setpriv", "--pdeathsig", "SIGTERM", "--"] + argv, env=env,
                                start_new_session=True, **kwargs)
        self.children.append(proc)
        return proc

    def start(self):
        base = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "AT_SPI", "DISPLAY", "XDG_"))}
        base.update(XDG_RUNTIME_DIR=self.runtime, HOME=self.home)
        with open(os.path.join(self.dir, "stack.log"), "wb") as log:
            self.start_with_log(base, log)

    def start_with_log(self, base, log):
        # Xvfb picks a free display and writes its number when it is ready.
        r, w = os.pipe()
        self.spawn(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
                   base, pass_fds=(w,), stdout=log, stderr=log)
        os.close(w)
        display = read_line(r, "Xvfb's display number")
        os.close(r)
        base["DISPLAY"] = ":" + display

        bus = self.spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                          "--address=unix:path=" + os.path.join(self.runtime, "bus"), "--print-address=1"],
                         base, stdout=subprocess.PIPE, stderr=log)
        base["DBUS_SESSION_BUS_ADDRESS"] = read_line(bus.stdout.fileno(), "the session bus address")
        bus.stdout.close()

        # The launcher must own its name before anyone asks for the bus, or the bus starts a second one.
        self.spawn([LAUNCHER, "--launch-immediately"], base, stdout=log, stderr=log)
        wait_for(lambda: "true" in run_quiet(["dbus-send", "--session", "--print-reply=literal",
                                              "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"], base),
                 "the AT-SPI bus launcher on the session bus")
        run_quiet(["dbus-send", "--session", "--dest=org.a11y.Bus", "/org/a11y/bus",
                   "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
                   "variant:boolean:true"], base)
        self.env = base

    def stop(self):
        for proc in reversed(self.children):
            end(proc)
        self.children.clear()
        shutil.rmtree(self.dir, ignore_errors=True)


def read_line(fd, what):
    data = b""
    deadline = time.monotonic() + BOUND
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise Failure("no answer in time: " + what)
        chunk = os.read(fd, 256)
        if not chunk:
            raise Failure("ended before it gave " + what)
        data += chunk
    return data.decode().strip()


def run_quiet(argv, env):
    done = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=BOUND)
    return done.stdout.decode()


def end(proc):
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=5)


def wait_for(condition, what, bound=BOUND, pump=None):
    """Runs pump (the client's events) until condition() holds; fails after bound seconds."""
    deadline = time.monotonic() + bound
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("not in %.0f s: %s" % (bound, what))
        if pump:
            pump(0.05)
        else:
            select.select([], [], [], 0.05)


class Client:
    """pyatspi on the stack's buses; the program under test started and ended by it."""

    def __init__(self, stack, program):
        self.stack = stack
        self.program = program
        self.proc = None
        self.app = None
        self.events = []
        self.last_click = (None, 0.0)
        # libatspi binds to the buses of the environment it first sees.
        os.environ.pop("AT_SPI_BUS_ADDRESS", None)
        os.environ.update(DISPLAY=stack.env["DISPLAY"], DBUS_SESSION_BUS_ADDRESS=stack.env["DBUS_SESSION_BUS_ADDRESS"],
                          XDG_RUNTIME_DIR=stack.runtime, GSETTINGS_BACKEND="memory")
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi, Gio, GLib
        import pyatspi
        # The session bus going away at the end must not end this process.
        Gio.bus_get_sync(Gio.BusType.SESSION, None).set_exit_on_close(False)
        Atspi.set_timeout(3000, 5000)
        self.pyatspi = pyatspi
        self.glib = GLib
        # Listening before the program starts: it reads the listeners once, at its start.
        pyatspi.Registry.registerEventListener(self.on_event, "object:state-changed:showing",
                                               "object:state-changed:focused")
        self.descriptions = []
        pyatspi.Registry.registerEventListener(self.on_description, "object:property-change:accessible-description")

    def on_event(self, event):
        if event.detail1 != 1:
            return
        try:
            self.events.append((event.type, event.source.getRoleName(), event.source.name, event.source))
        except Exception:  # the source went meanwhile
            pass

    def on_description(self, event):
        try:
            self.descriptions.append((event.source.name, event.source.description))
        except Exception:  # the source went meanwhile
            pass

    def pump(self, seconds):
        context = self.glib.MainContext.default()
        expired = []
        self.glib.timeout_add(max(1, int(seconds * 1000)), lambda: expired.append(True))
        while not expired:
            context.iteration(True)

    def launch(self, *args):
        env = dict(self.stack.env)
        env.update(QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_SCALE_FACTOR="1",
                   XDG_DATA_HOME=os.path.join(self.stack.home, "data"),
                   XDG_DOCUMENTS_DIR=os.path.join(self.stack.home, "Documents"),
                   TMPDIR=os.path.join(self.stack.home, "tmp"), SEALORA_SERIAL_PORTS="")
        for k in ("QT_AUTO_SCREEN_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_ENABLE_HIGHDPI_SCALING"):
            env.pop(k, None)
        self.log = os.path.join(self.stack.dir, "sealora.log")
        self.events.clear()
        with open(self.log, "ab") as out:
            self.proc = self.stack.spawn([self.program, "--sim"] + list(args), env, stdout=out,
                                         stderr=subprocess.STDOUT)
        desktop = self.pyatspi.Registry.getDesktop(0)

        def found():
            self.check_alive()
            for i in range(desktop.childCount):
                a = desktop.getChildAtIndex(i)
                if a is not None and a.get_process_id() == self.proc.pid and a.childCount > 0:
                    return a
            return None
        self.app = wait_for(found, "the program on the AT-SPI bus", pump=self.pump)

    def close(self):
        if self.proc:
            end(self.proc)
            self.stack.children.remove(self.proc)
            self.proc = None

    def check_alive(self):
        if self.proc and self.proc.poll() is not None:
            with open(self.log, "rb") as f:
                tail = f.read()[-2000:].decode(errors="replace")
            raise Failure("the program exited rc=%s; log tail:\n%s" % (self.proc.returncode, tail))

    # ---- finding, as a screen reader does: by role and name, among what is showing

    def find_all(self, role, name=None, prefix=None, root=None, where=lambda node: True):
        found = []
        queue = [root or self.app]
        while queue:
            node = queue.pop(0)
            try:
                states = node.getState()
                if node is not self.app and not states.contains(self.pyatspi.STATE_SHOWING):
                    continue
                text = node.name
                if node.getRoleName() == role and (name is None or text == name) and \
                        (prefix is None or text.startswith(prefix)) and where(node):
                    found.append(node)
                queue.extend(node.getChildAtIndex(i) for i in range(node.childCount))
            except Exception:  # a node that went while walking
                continue
        return found

    def find_all_named(self, name):
        found = []
        queue = [self.app]
        while queue:
            node = queue.pop(0)
            try:
                if node is not self.app and not node.getState().contains(self.pyatspi.STATE_SHOWING):
                    continue
                if node.name == name:
                    found.append(node)
                queue.extend(node.getChildAtIndex(i) for i in range(node.childCount))
            except Exception:  # a node that went while walking
                continue
        return found

    def find(self, role, name=None, prefix=None, root=None, where=lambda node: True, what=""):
        def one():
            self.check_alive()
            hits = self.find_all(role, name, prefix, root, where)
            return hits[0] if hits else None
        return wait_for(one, "a showing %s named %r%s" % (role, name if name is not None else prefix + "...", what),
                        pump=self.pump)

    def has(self, node, state):
        return node.getState().contains(getattr(self.pyatspi, "STATE_" + state.upper()))

    def gone(self, role, prefix, condition=lambda node: True):
        wait_for(lambda: not [n for n in self.find_all(role, prefix=prefix) if condition(n)],
                 "no more %s %r..." % (role, prefix), pump=self.pump)

    # ---- the real mouse and keyboard

    def click(self, node):
        e = node.queryComponent().getExtents(self.pyatspi.DESKTOP_COORDS)
        if e.width <= 0 or e.height <= 0:
            raise Failure("cannot click %r: it has no extents" % node.name)
        x, y = e.x + e.width // 2, e.y + e.height // 2
        if x < 0 or y < 0:
            raise Failure("cannot click %r: it lies outside the window (scrolled away)" % node.name)
        # Two clicks on one spot in quick succession would be a double click.
        (lx, ly), at = self.last_click if self.last_click[0] else ((-100, -100), 0.0)
        if abs(x - lx) <= 5 and abs(y - ly) <= 5 and time.monotonic() - at < 0.5:
            x += 8 if x + 8 < e.x + e.width else -8
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], env=self.stack.env, check=True,
                       timeout=BOUND)
        self.last_click = ((x, y), time.monotonic())

    def key(self, *keys):
        subprocess.run(["xdotool", "key"] + list(keys), env=self.stack.env, check=True, timeout=BOUND)

    def focus_after(self, *keys):
        """Presses the keys and returns the role and name of what takes the focus."""
        before = len(self.events)
        self.key(*keys)
        focus = wait_for(lambda: [e for e in self.events[before:] if e[0] == "object:state-changed:focused"],
                         "a focus event after " + " ".join(keys), pump=self.pump)[-1]
        return focus[1], focus[2]


def connect_sl4720(c, headings):
    """Taps the SL4720 on the connection screen; its link's heading is no choice."""
    # The rows are made again at each result of their link: each is looked at as found.
    c.find("list item", headings[0], where=lambda n: not c.has(n, "selectable"), what=" that is not selectable")
    c.click(c.find("list item", "SL4720_Site3", where=lambda n: c.has(n, "selectable"), what=" that is selectable"))
    c.find("push button", headings[1])  # the working screen's header logo


def links_part(c):
    """Both links: the arrow keys move over the sensors without connecting, Enter connects, a click
    connects; the chart of a new connection tells no pressure of the sensor before."""
    c.launch("--alarm-every", "0")
    c.find("list", "Discovered Orvantis Devices:")
    selectable = lambda n: c.has(n, "selectable")
    c.find("list item", "SL4720_Site3", where=selectable)
    # Into the list by a click on its Bluetooth heading, which is no choice; the arrow keys then
    # only move the selection.
    c.click(c.find("list item", "Bluetooth Devices:"))
    moved = set()
    for key in ("Down", "Down", "Up", "Down"):
        before = len(c.events)
        c.key(key)
        c.pump(0.2)
        moved.update(e[2] for e in c.events[before:] if e[0] == "object:state-changed:focused" and e[1] == "list item")
    if "SL4720_Site3" not in moved:
        raise Failure("the arrow keys never reached SL4720_Site3 (focused: %s)" % sorted(moved))
    # The USB sensor, named by its port, shows at the USB search, well after the next Bluetooth result: by then a
    # selection that connected would have left this screen.
    c.find("list item", prefix="sim:", where=selectable)  # listed by its port (the demo's in-memory line)
    if c.find_all("push button", "Disconnect"):
        raise Failure("moving the selection with the arrow keys connected a sensor")
    def on_site3():
        return [n for n in c.find_all("list item", "SL4720_Site3") if c.has(n, "focused") or c.has(n, "selected")]
    for key in ("Up", "Up", "Up", "Down", "Down"):
        if on_site3():
            break
        before = len(c.events)
        c.key(key)
        # A key at the end of the list moves nothing: waited for a bounded time, not required.
        try:
            wait_for(lambda: len(c.events) > before or on_site3(), "a move after " + key, bound=1.0, pump=c.pump)
        except Failure:
            pass
    if not on_site3():
        raise Failure("the arrow keys do not come back to SL4720_Site3")
    c.key("Return")
    c.find("push button", "Disconnect")
    # The chart tells its value in words, whatever role the toolkit gives it.
    wait_for(lambda: [n for n in c.find_all_named("Result") if n.description.startswith("Pressure: ")],
             "the chart 'Result' described with its pressure", pump=c.pump)

    # Over USB by a click: the curve and the tile start empty for it.
    mark = len(c.descriptions)
    c.click(c.find("push button", "Disconnect"))
    c.click(c.find("list item", prefix="sim:", where=selectable))
    c.find("push button", "Disconnect")
    told = [d for name, d in c.descriptions[mark:] if name == "Result"]
    if not told or told[0] != "Pressure: ---, Waiting Sealora":
        raise Failure("the chart did not start empty for the new sensor: %s" % told[:3])
    c.close()


def settings_part(c):
    """English: every Tab stop of the cloud settings is named; then German is chosen."""
    c.launch("--alarm-every", "0")
    c.find("list", "Discovered Orvantis Devices:")
    connect_sl4720(c, ("Bluetooth Devices:", "Disconnect"))
    c.click(c.find("push button", "Settings"))
    c.click(c.find("push button", "Cloud Settings..."))
    c.find("text", "Email To")

    # Tab through the page until the focus comes round again.
    stops = []
    for _ in range(60):
        stop = c.focus_after("Tab")
        if stops and stop == stops[0]:
            break
        stops.append(stop)
    unnamed = [role for role, name in stops if not name.strip()]
    if unnamed:
        raise Failure("Tab stops without a name: %s (stops: %s)" % (unnamed, stops))
    for wanted in (("text", "Email To"), ("push button", "Back...")):
        if wanted not in stops:
            raise Failure("Tab did not reach %s (stops: %s)" % (wanted, stops))
    if not [s for s in stops if s[1] == "Use Cloud"]:
        raise Failure("Tab did not reach the switch 'Use Cloud' (stops: %s)" % stops)

    # Back from the keyboard (the page has scrolled down with the focus), then Deutsch chosen with
    # the mouse and the keys as a user does.
    if c.focus_after("shift+Tab") != ("push button", "Back..."):
        raise Failure("Shift+Tab from the first switch does not reach 'Back...'")
    c.key("space")
    c.click(c.find("push button", "Application Settings..."))
    c.click(c.find("combo box", "English"))
    c.key("Down", "Return")
    c.find("push button", "Trennen")
    c.close()


def history_part(c):
    """The history from the reports: its state read out, every Tab stop named, Back to the reports."""
    c.launch("--alarm-every", "0")
    c.find("list", "Discovered Orvantis Devices:")
    connect_sl4720(c, ("Bluetooth Devices:", "Disconnect"))
    c.click(c.find("push button", "Reports"))
    c.click(c.find("push button", "History"))
    # A new data folder: the history is empty (or, without one, says which file it misses).
    said = wait_for(lambda: [n for n in c.find_all("label") if n.name.startswith(("No checks", "The history"))],
                    "the history's state read out", pump=c.pump)
    if not said[0].name.strip():
        raise Failure("the history's state label is empty")
    stops = []
    for _ in range(40):
        stop = c.focus_after("Tab")
        if stops and stop == stops[0]:
            break
        stops.append(stop)
    unnamed = [role for role, name in stops if not name.strip()]
    if unnamed:
        raise Failure("Tab stops of the history without a name: %s (stops: %s)" % (unnamed, stops))
    if ("push button", "Back") not in stops:
        raise Failure("Tab did not reach 'Back' (stops: %s)" % stops)
    c.click(c.find("push button", "History Filters"))
    c.find("text", "Sensor serial or MAC")
    c.click(c.find("push button", "Apply Filter"))
    c.click(c.find("push button", "Back"))
    c.find("list", "Reports")
    c.close()


def alarm_part(c):
    """German: an alarm is announced, read out with its countdown and cancelled by its named button."""
    c.launch("--alarm-every", "3")
    c.find("list", "Gefundene Orvantis-Geräte:")
    connect_sl4720(c, ("Bluetooth-Geräte:", "Trennen"))
    for info in c.find_all("push button", prefix="Informationen"):
        if info.name != "Informationen":
            raise Failure("an information button is named %r" % info.name)
    if not c.find_all("push button", "Informationen"):
        raise Failure("no information button named 'Informationen'")

    row = c.find("alert", prefix="Impact, Timeout: ")
    announced = wait_for(lambda: [e for e in c.events if e[0] == "object:state-changed:showing"
                                  and e[1] == "alert" and e[2].startswith("Impact, ")],
                         "the alarm announced as an alert that shows", pump=c.pump)
    if "Waiting for user cancel..." not in announced[0][2]:
        raise Failure("the alert reads %r" % announced[0][2])
    c.find("list", "Alarmliste")
    cancel = c.find("push button", "Impact abbrechen", root=row)
    # A repeat counts up in the same row; the Cancel then ends it, and the next alarm starts afresh.
    wait_for(lambda: "Counter: 1," not in row.name, "the repeated alarm counted in its row", pump=c.pump)
    c.click(cancel)
    c.gone("alert", "Impact, ", lambda node: "Counter: 1," not in node.name)
    c.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    program = sys.argv[1]
    missing = [t for t in ("Xvfb", "dbus-daemon", "dbus-send", "xdotool", "setpriv") if not shutil.which(t)]
    missing += [p for p in (LAUNCHER, program) if not os.access(p, os.X_OK)]
    # Only looked up: libatspi is imported once the private buses are up.
    if importlib.util.find_spec("pyatspi") is None or importlib.util.find_spec("gi") is None:
        missing.append("python3-pyatspi")
    if missing:
        print("SKIP: missing " + ", ".join(missing))
        return SKIP
    stack = Stack()
    try:
        stack.start()
        client = Client(stack, program)
        links_part(client)
        history_part(client)
        settings_part(client)  # chooses German for the parts after it
        alarm_part(client)
    except Failure as f:
        print("FAIL: %s" % f)
        for name in ("sealora.log", "stack.log"):
            path = os.path.join(stack.dir, name)
            if os.path.exists(path):
                with open(path, "rb") as log:
                    print("---- %s (end)\n%s" % (name, log.read()[-3000:].decode(errors="replace")))
        return 1
    finally:
        stack.stop()
    print("PASS")
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # ends through the cleanup above
    sys.exit(main())
