import korvo


def test_set_event_loop_signature_and_docstring():
    assert korvo.set_event_loop.__text_signature__ == "(loop_obj)"
    doc = korvo.set_event_loop.__doc__
    assert doc.startswith("Register the user's asyncio event loop for async callback scheduling.\n\n")
    assert "asyncio.run_coroutine_threadsafe" in doc and "deadlock" in doc
    assert korvo.__all__.index("set_event_loop") == 2


def test_set_event_loop_takes_any_object_positionally_or_by_keyword(run_python):
    # The registry is process-wide and cannot be emptied again, so this runs in a fresh process.
    run_python(
        """
import asyncio, threading, korvo
assert korvo.set_event_loop(None) is None
assert korvo.set_event_loop(loop_obj=object()) is None
loop = asyncio.new_event_loop()
assert korvo.set_event_loop(loop_obj=loop) is None
try:
    korvo.set_event_loop()
except TypeError:
    pass
else:
    raise AssertionError("a missing argument must raise TypeError")
try:
    korvo.set_event_loop(loop, loop)
except TypeError:
    pass
else:
    raise AssertionError("a second argument must raise TypeError")
"""
    )


def test_replaced_loop_is_released(run_python):
    run_python(
        """
import gc, weakref, korvo
class Loop:
    def is_running(self):
        return False
first = Loop()
alive = weakref.ref(first)
korvo.set_event_loop(first)
del first
gc.collect()
assert alive() is not None, "the registry keeps the loop alive"
korvo.set_event_loop(Loop())
gc.collect()
assert alive() is None, "replacing the loop drops the old reference"
"""
    )
