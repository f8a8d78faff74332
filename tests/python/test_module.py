import korvo
import pytest


def test_version():
    assert korvo.version() == "1.0.0"
    assert korvo.version.__doc__ == "Return the SDK version string."
    assert korvo.version.__text_signature__ == "()"
    with pytest.raises(TypeError):
        korvo.version(1)


def test_native_panic_error_type():
    error = korvo.NativePanicError
    assert error.__mro__ == (error, RuntimeError, Exception, BaseException, object)
    assert error.__module__ == "korvo"
    assert error.__name__ == "NativePanicError"
    assert korvo.__all__[0] == "NativePanicError"
    assert korvo.__all__.index("version") == 1
    assert all(hasattr(korvo, name) for name in korvo.__all__)


def test_second_execution_shares_process_state(run_python):
    result = run_python(
        """
import sys, threading
before = threading.active_count()
import korvo
assert threading.active_count() == before, "import started a thread"
first_error, first_version = korvo.NativePanicError, korvo.version
del sys.modules["korvo"]
import korvo as again
assert again.NativePanicError is first_error
assert again.version is not first_version
assert again.version() == "1.0.0"
assert again.__all__[:2] == ["NativePanicError", "version"]
"""
    )
    notices = [line for line in result.stderr.splitlines() if line.startswith("korvo: ")]
    assert notices == [
        "korvo: the process-wide log subscriber is already initialized, Python logging bridge not installed: "
        "a global default trace dispatcher has already been set"
    ]


def test_failure_to_register_a_name_fails_the_import_not_the_process(run_python):
    result = run_python(
        """
import importlib.util, korvo
spec = importlib.util.spec_from_file_location("korvo", korvo.__file__)
module = importlib.util.module_from_spec(spec)
module.__all__ = ("taken",)
try:
    spec.loader.exec_module(module)
except TypeError as error:
    print(error)
else:
    raise AssertionError("the import succeeded")
"""
    )
    assert result.stdout == "could not append NativePanicError to __all__: it is not a list\n"


def test_module_exports_only_its_entry_point():
    import subprocess

    out = subprocess.run(["nm", "-D", "--defined-only", korvo.__file__], capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_korvo"]
