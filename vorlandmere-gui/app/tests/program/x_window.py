#!/usr/bin/python3
"""Reads and drives one X window for the window program's tests, through the
X server alone (an oracle independent of the toolkit):

  x_window.py shot  <id> <out.ppm>        the window's pixels as a binary PPM
  x_window.py click <id> <x> <y> [button] a pointer click at window coordinates
  x_window.py wheel <id> <x> <y> <n>      n notches of the wheel there, down
                                          for n > 0 (buttons 5), up for n < 0
  x_window.py keys  <id> <keysym>...      one chord: pressed in order, released
                                          in reverse (Control_L 2, Return)
  x_window.py type  <id> <text>           the text key by key (Shift as needed)
  x_window.py close <id>                  a window manager's WM_DELETE_WINDOW
  x_window.py size  <id> <width> <height> the window resized, as a user would
"""
import sys
import time

from Xlib import X, XK, display, protocol
from Xlib.ext import xtest


def shot(d, w, out):
    g = w.get_geometry()
    img = w.get_image(0, 0, g.width, g.height, X.ZPixmap, 0xFFFFFFFF)
    bpp = next((f.bits_per_pixel for f in d.display.info.pixmap_formats if f.depth == img.depth), 0)
    if bpp != 32:
        sys.exit("unsupported pixel format: depth %d, %d bits per pixel" % (img.depth, bpp))
    data = img.data
    if len(data) < g.width * g.height * 4:
        sys.exit("short image: %d bytes" % len(data))
    data = data[: g.width * g.height * 4]
    # Each pixel is one 32-bit word of 0x00RRGGBB in the server's byte order.
    if d.display.info.image_byte_order == X.LSBFirst:
        r, gr, b = data[2::4], data[1::4], data[0::4]
    else:
        r, gr, b = data[1::4], data[2::4], data[3::4]
    rgb = bytearray(g.width * g.height * 3)
    rgb[0::3], rgb[1::3], rgb[2::3] = r, gr, b
    with open(out, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (g.width, g.height))
        f.write(rgb)


def focus(d, w):
    w.set_input_focus(X.RevertToParent, X.CurrentTime)
    d.sync()
    time.sleep(0.3)


def click(d, w, x, y, button):
    at = d.screen().root.translate_coords(w, x, y)
    xtest.fake_input(d, X.MotionNotify, x=at.x, y=at.y)
    d.sync()
    time.sleep(0.1)
    xtest.fake_input(d, X.ButtonPress, button)
    d.sync()
    xtest.fake_input(d, X.ButtonRelease, button)
    d.sync()


def wheel(d, w, x, y, notches):
    at = d.screen().root.translate_coords(w, x, y)
    xtest.fake_input(d, X.MotionNotify, x=at.x, y=at.y)
    d.sync()
    time.sleep(0.1)
    button = 5 if notches > 0 else 4
    for _ in range(abs(notches)):
        xtest.fake_input(d, X.ButtonPress, button)
        xtest.fake_input(d, X.ButtonRelease, button)
        d.sync()
        time.sleep(0.02)


def keycode(d, name):
    code = d.keysym_to_keycode(XK.string_to_keysym(name))
    if not code:
        sys.exit("no key for %r" % name)
    return code


def chord(d, codes):
    for c in codes:
        xtest.fake_input(d, X.KeyPress, c)
        d.sync()
    for c in reversed(codes):
        xtest.fake_input(d, X.KeyRelease, c)
        d.sync()


def type_text(d, text):
    shift = keycode(d, "Shift_L")
    for ch in text:
        sym = XK.string_to_keysym(ch) if ch.isalnum() else 0
        if not sym:
            sym = ord(ch) if ord(ch) < 0x100 else 0x01000000 + ord(ch)
        found = list(d.keysym_to_keycodes(sym))
        if not found:
            sys.exit("no key types %r" % ch)
        code, index = found[0]
        chord(d, [shift, code] if index % 2 == 1 else [code])


def close(d, w):
    proto = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    ev = protocol.event.ClientMessage(window=w, client_type=proto, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    w.send_event(ev, event_mask=X.NoEventMask)
    d.sync()


def resize(d, w, width, height):
    w.configure(width=width, height=height)
    d.sync()


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    d = display.Display()
    w = d.create_resource_object("window", int(argv[2], 16))
    what = argv[1]
    if what == "shot":
        shot(d, w, argv[3])
    elif what == "click":
        focus(d, w)
        click(d, w, int(argv[3]), int(argv[4]), int(argv[5]) if len(argv) > 5 else 1)
    elif what == "wheel":
        focus(d, w)
        wheel(d, w, int(argv[3]), int(argv[4]), int(argv[5]))
    elif what == "keys":
        focus(d, w)
        chord(d, [keycode(d, k) for k in argv[3:]])
    elif what == "type":
        focus(d, w)
        type_text(d, argv[3])
    elif what == "close":
        close(d, w)
    elif what == "size":
        resize(d, w, int(argv[3]), int(argv[4]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
