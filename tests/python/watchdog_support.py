"""A watchdog thread stopping an object over and over while the main thread leaves with-blocks."""

import threading


def leave_with_blocks_beside_a_watchdog(stop, next_object, times=200, patience=10):
    """Enters and leaves a with-block `times` times, each of `next_object()`, while a watchdog thread
    calls `stop(obj)` on the latest one over and over. Returns the failures of either side, as texts
    ("exit: ..." or "stop: ..."), and how many stops the watchdog made."""
    done, current, stops, failures = threading.Event(), [next_object()], [], []

    def watchdog():
        while not done.is_set():
            try:
                stop(current[0])
            except Exception as error:  # noqa: BLE001 - every failure is one to report
                failures.append(f"stop: {error!r}")
            stops.append(None)

    thread = threading.Thread(target=watchdog, daemon=True)
    thread.start()
    try:
        for _ in range(times):
            current[0] = next_object()
            try:
                with current[0]:
                    pass
            except Exception as error:  # noqa: BLE001
                failures.append(f"exit: {error!r}")
    finally:
        done.set()
        thread.join(patience)
    return failures, len(stops)
