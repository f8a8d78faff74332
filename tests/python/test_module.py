import fnmatch
import pydoc
import re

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
    with pytest.raises(TypeError, match=r"^cannot create 'korvo\.AgentHarness' instances; "):
        korvo.AgentHarness.__new__(korvo.AgentHarness)
    with pytest.raises(TypeError, match=r"^cannot create 'korvo\.Provider' instances; "):
        korvo.Provider()


# What makes the instances of each class that Python cannot construct: its refusal and its help()
# name it. EventIterator is made by nothing.
MADE_BY = {
    "AgentHarness": ["HarnessBuilder.build"],
    "BudgetExceededHook": ["create_budget_exceeded_hook"],
    "CompositeJudge": ["create_composite_judge"],
    "EventIterator": ["no function of korvo makes one"],
    "EventStreamHandle": ["create_event_channel"],
    "ExecutionEnv": ["create_os_env"],
    "Executor": ["create_executor", "create_shell_executor", "create_http_executor"],
    "HarnessEventIterator": ["AgentHarness.events"],
    "Hook": ["create_*_hook", "create_rule_approval_hook"],
    "Judge": ["create_judge"],
    "Plugin": ["create_plugin", "create_fs_tools_plugin"],
    "Predicate": ["create_*_predicate"],
    "PricingProvider": ["create_pricing_provider", "create_pricing_provider_callback"],
    "Provider": ["create_anthropic_provider", "create_openai_provider"],
    "ResponseFormat": ["create_json_object_format", "create_json_schema_format"],
    "RuleChain": ["RuleChainBuilder.build"],
    "RuleChainBuilder": ["create_rule_chain"],
    "Skill": ["load_skills"],
    "Tool": ["create_tool"],
    "ToolContext": ["create_tool"],
    "WaitForExternalEventTool": ["create_event_channel"],
    "WorkflowEventIterator": ["WorkflowEngine.subscribe"],
}


def refusal(cls):
    try:
        cls()
    except TypeError as error:
        return str(error) if str(error).startswith("cannot create") else None
    return None


def test_a_class_python_cannot_construct_names_what_makes_it_when_called_and_in_help():
    refused = {name: refusal(getattr(korvo, name)) for name in CLASSES}
    assert sorted(name for name, text in refused.items() if text) == sorted(MADE_BY)
    for name, makers in MADE_BY.items():
        cls = getattr(korvo, name)
        text = refused[name]
        assert text.startswith(f"cannot create 'korvo.{name}' instances; "), text
        with pytest.raises(TypeError) as through_new:
            cls.__new__(cls)
        assert str(through_new.value) == text
        help_text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
        for maker in makers:
            assert maker in text and maker in help_text, (name, maker)
            if " " in maker:
                continue
            # A name that korvo has: a function, a method, or a family of functions.
            if "*" in maker:
                assert fnmatch.filter(dir(korvo), maker), maker
            else:
                owner, _, attribute = maker.rpartition(".")
                assert callable(getattr(getattr(korvo, owner) if owner else korvo, attribute)), maker


# What a signature must not show: a C++ type where a Python one belongs.
CPP_NAME = re.compile(r"::|\bstd\b|bindings|tessel|\bPy[A-Z]\w*|EventIteratorOf")
# The parameters that take any Python value, whose type is rightly shown as "object".
ANY_OBJECT = {("to_json", "obj"), ("AgentHarness.__exit__", "_exc_type"), ("AgentHarness.__exit__", "_exc_value"),
              ("AgentHarness.__exit__", "_traceback"), ("WorkflowEngine.__exit__", "_exc_type"),
              ("WorkflowEngine.__exit__", "_exc_value"), ("WorkflowEngine.__exit__", "_traceback")}


def public_members():
    """Every name of korvo.__all__, then the methods and properties of its classes (those not
    starting with "_", and __init__), as (qualified name, object)."""
    for name in korvo.__all__:
        value = getattr(korvo, name)
        yield name, value
        if isinstance(value, type) and not issubclass(value, BaseException):
            for attribute, member in vars(value).items():
                # A class Python cannot construct keeps the host's initialiser, which is not ours.
                constructor = attribute == "__init__" and not isinstance(member, type(object.__init__))
                if constructor or not attribute.startswith("_"):
                    yield f"{name}.{attribute}", member.__func__ if isinstance(member, staticmethod) else member


def signature_lines(qualified, member):
    """The signature lines help() shows: the text signature, or each overload line that pybind11
    writes at the head of the docstring ("name(a: T, ...) -> R")."""
    if isinstance(member, property):
        member = member.fget
    text_signature = getattr(member, "__text_signature__", None)
    if text_signature:
        return [text_signature]
    short = qualified.rsplit(".", 1)[-1]
    return [line for line in (member.__doc__ or "").splitlines() if re.match(rf"^(\d+\. )?{re.escape(short)}\(", line)]


def test_every_public_name_has_a_docstring_and_a_python_signature():
    members = list(public_members())
    assert len(members) > 150
    undocumented, cpp_named, untyped = [], [], []
    for qualified, member in members:
        doc = member.__doc__ or ""
        lines = signature_lines(qualified, member)
        # The description: what is left once the signature lines are taken off.
        description = "\n".join(line for line in doc.splitlines() if line not in lines and line.strip())
        if not description:
            undocumented.append(qualified)
        for line in lines:
            if CPP_NAME.search(line):
                cpp_named.append(f"{qualified}: {line}")
            for parameter in re.findall(r"(\w+): object\b", line):
                if parameter != "self" and (qualified, parameter) not in ANY_OBJECT:
                    untyped.append(f"{qualified}({parameter})")
            if "-> object" in line:
                untyped.append(f"{qualified} -> object")
    assert undocumented == []
    assert cpp_named == []
    assert untyped == []


def test_help_reads_python_types():
    text = pydoc.render_doc(korvo.AgentHarness.events, renderer=pydoc.plaintext)
    assert "-> korvo.HarnessEventIterator" in text and "timeout_ms: int" in text
    text = pydoc.render_doc(korvo.HarnessBuilder, renderer=pydoc.plaintext)
    assert "system_prompt(self: korvo.HarnessBuilder, prompt: str) -> korvo.HarnessBuilder" in text
