import sys
import threading

import vexora.figures as vf
import vexora.io as vio


def _excepthook(args):
    # The export library renders on an internal thread: turn an unhandled exception there into
    # one readable line instead of a raw traceback dump.
    print(
        "[pictrel warmup] background thread failed "
        f"({type(args.exc_value).__name__}): {args.exc_value}",
        file=sys.stderr,
        flush=True,
    )


threading.excepthook = _excepthook

try:
    vio.to_image(vf.Figure(), format='png', width=50, height=50)
    print("Pictrel warmup successful", flush=True)
    sys.exit(0)
except Exception as e:
    # The browser may crash on its first launch (a missing library, sandboxing, antivirus); the
    # first real code execution will retry.
    print(f"[pictrel warmup] failed ({type(e).__name__}): {e}", file=sys.stderr, flush=True)
    sys.exit(1)
