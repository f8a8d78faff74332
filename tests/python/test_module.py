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


CLASSES = [name for name in korvo.__all__ if isinstance(getattr(korvo, name), type) and name != "NativePanicError"]

# Every way Python has to make an instance without running the class's own constructor. Whatever
# one of them hands out must refuse every method with an exception, never crash the interpreter.
BARE_INSTANCE = """
import korvo
cls = korvo.{name}
routes = {{
    "cls.__new__": lambda: cls.__new__(cls),
    "object.__new__": lambda: object.__new__(cls),
    "base.__new__": lambda: cls.__mro__[1].__new__(cls),
}}
made, answered = [], []
for route, make in routes.items():
    try:
        bare = make()
    except TypeError:
        continue
    made.append(route)
    calls = [("repr", lambda: repr(bare))]
    calls += [(attr, getattr(bare, attr)) for attr in dir(bare) if not attr.startswith("_")]
    for attr, call in calls:
        try:
            call()
        except Exception:
            continue
        answered.append(attr)
print(made, answered)
"""


@pytest.mark.parametrize("name", CLASSES)
def test_an_instance_made_without_its_constructor_never_reaches_native_code(run_python, name):
    result = run_python(BARE_INSTANCE.format(name=name), check=False)
    assert result.returncode == 0, f"{name}: the child died ({result.returncode}):\n{result.stderr}"
    assert result.stdout == "[] []\n"


def test_new_of_a_class_python_constructs_gives_a_whole_object_or_refuses():
    builder = korvo.HarnessBuilder.__new__(korvo.HarnessBuilder, "m")
    assert type(builder) is korvo.HarnessBuilder and repr(builder) == repr(korvo.HarnessBuilder("m"))
    with pytest.raises(TypeError):
        korvo.HarnessBuilder.__new__(korvo.HarnessBuilder)
    with pytest.raises(TypeError):
        korvo.HarnessBuilder.__new__(korvo.Provider, "m")
    with pytest.raises(TypeError, match=r"^cannot create 'korvo\.AgentHarness' instances$"):
        korvo.AgentHarness.__new__(korvo.AgentHarness)
    with pytest.raises(TypeError, match=r"^cannot create 'korvo\.Provider' instances$"):
        korvo.Provider()
