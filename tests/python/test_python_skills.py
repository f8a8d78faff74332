import os
import subprocess
import sys
import warnings
from pathlib import Path

import korvo
import pytest
from fake_llm import answers


def write_skill(root, folder, front_matter, files=None):
    directory = root / folder
    directory.mkdir()
    (directory / "SKILL.md").write_text(f"---\n{front_matter}\n---\nUse it well.\n")
    for name, text in (files or {}).items():
        (directory / name).write_text(text)
    return directory


@pytest.fixture
def skills_dir(tmp_path):
    root = tmp_path / "skills"
    root.mkdir()
    write_skill(root, "pdf", "name: pdf-tools\ndescription: Work with PDF files", {"ref.md": "page sizes: A4"})
    write_skill(root, "broken", "name: broken")
    (root / "empty").mkdir()
    (root / "notes.txt").write_text("not a skill")
    return root


def load(path):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        skills = korvo.load_skills(str(path))
    return skills, [str(w.message) for w in caught]


def test_load_skills_returns_what_loaded_and_warns_about_the_rest(skills_dir):
    skills, problems = load(skills_dir)
    assert [skill.name for skill in skills] == ["pdf-tools"]
    skill = skills[0]
    assert repr(skill) == 'Skill("pdf-tools")'
    assert skill.description == "Work with PDF files" and skill.label is None
    assert skill.source == str(skills_dir / "pdf" / "SKILL.md") and skill.base_dir == str(skills_dir / "pdf")
    assert skill.disable_model_invocation is False
    assert problems == [f"skills: [warning] {skills_dir / 'broken' / 'SKILL.md'}: "
                        "skill 'description' is required and must not be empty"]


def test_duplicates_bad_utf8_and_missing_directories_warn(skills_dir, tmp_path):
    write_skill(skills_dir, "pdf2", "name: pdf-tools\ndescription: Again")
    (skills_dir / "latin").mkdir()
    (skills_dir / "latin" / "SKILL.md").write_bytes(b"---\nname: caf\xe9\n---\n")
    skills, problems = load(skills_dir)
    assert [skill.name for skill in skills] == ["pdf-tools", "pdf-tools"]
    duplicate = [p for p in problems if "duplicate skill name" in p]
    assert len(duplicate) == 1
    assert duplicate[0].endswith(": duplicate skill name 'pdf-tools' (already loaded); both kept, invocation matches first")
    latin = skills_dir / "latin" / "SKILL.md"
    assert f"skills: [warning] {latin}: failed to read skill file: invalid utf-8 in {latin}" in problems

    missing = tmp_path / "nowhere"
    skills, problems = load(missing)
    assert skills == [] and len(problems) == 1
    assert problems[0].startswith(f"skills: [warning] {missing}: failed to list skills directory: io error: ")


def test_warnings_turned_into_errors_raise(skills_dir):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="description"):
            korvo.load_skills(str(skills_dir))
    with pytest.raises(TypeError, match="path"):
        korvo.load_skills(skills_dir)


def test_the_model_reads_a_skill_file_through_skill_read(fake_llm, skills_dir):
    skills, _ = load(skills_dir)
    fake_llm.enqueue(
        answers.anthropic_stream({"tool_use": {"id": "toolu_1", "name": "skill_read",
                                               "input": {"skill_name": "pdf-tools", "path": "ref.md"}}}),
        answers.anthropic_text("done"),
    )
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    builder = korvo.HarnessBuilder("m").provider("*", provider).env(korvo.create_os_env(str(skills_dir)))
    assert builder.skills([]) is builder and builder.skills(skills) is builder
    builder.build().prompt("go")
    first = fake_llm.requests[0].json()
    assert "skill_read" in [tool["name"] for tool in first["tools"]]
    result = fake_llm.requests[1].json()["messages"][-1]["content"][0]
    assert "page sizes: A4" in str(result["content"])


def test_skill_arguments_are_checked(fake_llm, skills_dir):
    skills, _ = load(skills_dir)
    builder = korvo.HarnessBuilder("m")
    assert builder.skill(skills[0]) is builder
    with pytest.raises(TypeError):
        builder.skills("pdf-tools")
    with pytest.raises(TypeError):
        builder.skill("pdf-tools")
    with pytest.raises(TypeError, match="cannot create"):
        korvo.Skill()


# load_skills in a child process with a time limit and a bound on its memory, printing the names
# loaded and then the warnings.
LOAD_CHILD = """
import resource, sys, warnings, korvo
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    skills = korvo.load_skills(sys.argv[1])
print([skill.name for skill in skills])
for warning in caught:
    print(warning.message)
"""


def test_a_skill_file_that_is_a_fifo_or_a_device_is_warned_about(skills_dir):
    (skills_dir / "pipe").mkdir()
    os.mkfifo(skills_dir / "pipe" / "SKILL.md")
    (skills_dir / "zero").mkdir()
    (skills_dir / "zero" / "SKILL.md").symlink_to("/dev/zero")
    env = dict(os.environ, PYTHONPATH=str(Path(korvo.__file__).parent))
    result = subprocess.run([sys.executable, "-c", LOAD_CHILD, str(skills_dir)], env=env, capture_output=True,
                            text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "['pdf-tools']"
    for name in ("pipe", "zero"):
        path = skills_dir / name / "SKILL.md"
        assert f"skills: [warning] {path}: failed to read skill file: io error: not a regular file: {path}" in lines


def test_skill_read_reads_only_the_file_it_checked(fake_llm, skills_dir, tmp_path):
    skills, _ = load(skills_dir)
    (tmp_path / "outside.md").write_text("outside the skill")
    skill_file = skills_dir / "pdf" / "SKILL.md"
    skill_file.unlink()
    skill_file.symlink_to(tmp_path / "outside.md")
    asks = [{"skill_name": "pdf-tools"}, {"skill_name": "pdf-tools", "path": "SKILL.md"},
            {"skill_name": "pdf-tools", "path": "ref.md\x00x"}]
    fake_llm.enqueue(
        answers.anthropic_stream(*[{"tool_use": {"id": f"toolu_{n}", "name": "skill_read", "input": ask}}
                                   for n, ask in enumerate(asks)]),
        answers.anthropic_text("done"),
    )
    provider = korvo.create_anthropic_provider("key", base_url=fake_llm.url)
    korvo.HarnessBuilder("m").provider("*", provider).env(korvo.create_os_env(str(skills_dir))).skills(skills) \
        .build().prompt("go")
    results = [str(block["content"]) for block in fake_llm.requests[1].json()["messages"][-1]["content"]]
    assert len(results) == 3
    assert "outside the skill" not in "".join(results)
    assert "resolved path escapes skill base_dir" in results[0] and "resolved path escapes skill base_dir" in results[1]
    assert "path contains a NUL character" in results[2]
