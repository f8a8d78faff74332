import json
import math

import pytest

import korvo


@pytest.mark.parametrize(
    "obj, text",
    [
        ({"b": 1, "a": [True, None, 1.5]}, '{"a":[true,null,1.5],"b":1}'),
        (b"\x00\xff", '"AP8="'),
        (2**63, "9223372036854775808"),
        (2**64, "1.8446744073709552e19"),
        (-(2**63), "-9223372036854775808"),
        (1.0, "1.0"),
        ("é\u0001\n\"", '"é\\u0001\\n\\""'),
        ({"é": 1, "Z": 2, "a": 3}, '{"Z":2,"a":3,"é":1}'),
        (type("Index", (), {"__index__": lambda self: 7})(), "7"),
        (type("Decimalish", (), {"__float__": lambda self: 0.5})(), "0.5"),
        (type("Listish", (list,), {})([1]), "[1]"),
        ({"b": {"d": [False, -5], "c": "é"}, "a": "x"}, '{"a":"x","b":{"c":"é","d":[false,-5]}}'),
        ({"k": type("Strish", (str,), {})("v"), "j": 2**64}, '{"j":1.8446744073709552e19,"k":"v"}'),
    ],
)
def test_to_json_writes_compact_sorted_text(obj, text):
    assert korvo.to_json(obj) == text


@pytest.mark.parametrize(
    "value, text",
    [
        (0.1, "0.1"),
        (-0.0, "-0.0"),
        (1e15, "1000000000000000.0"),
        (1e16, "1e16"),
        (1.5e-5, "0.000015"),
        (1e-6, "1e-6"),
        (5e-324, "5e-324"),
        (1.7976931348623157e308, "1.7976931348623157e308"),
        (0.30000000000000004, "0.30000000000000004"),
        (-(2**63) + 1, "-9223372036854775807"),
    ],
)
def test_to_json_number_forms(value, text):
    # The same text whether the value is met on the fast way (an exact float) or the slow one.
    assert korvo.to_json(value) == text
    assert korvo.to_json([value, {"k": value}]) == f'[{text},{{"k":{text}}}]'
    assert korvo.to_json(type("Sub", (type(value),), {})(value)) == text


# Documents whose widest character comes first, last or not at all: the text is the same as the
# standard library writes with sorted keys, and a str in the narrowest form (it compares equal).
WIDTHS = {
    "ascii": "plain",
    "latin1": "caf\u00e9",
    "ucs2": "\u2713 done",
    "ucs4": "\U0001f600 smile",
}


@pytest.mark.parametrize("late", [False, True], ids=["wide_first", "wide_last"])
@pytest.mark.parametrize("width", list(WIDTHS))
def test_to_json_text_of_every_width(width, late):
    wide = WIDTHS[width]
    assert max(map(ord, wide)) > {"ascii": 0, "latin1": 0x7F, "ucs2": 0xFF, "ucs4": 0xFFFF}[width]
    controls = "".join(map(chr, range(0x20))) + '"\\/\x7f'
    document = {"b": ["x" * 40, controls, {"z": 2, wide[0] + "k": 1, "": 5, "a": None}], "a": True}
    document["c" if late else "0"] = {wide: [wide, 1, -2]}
    if width == "ucs4":
        # Keys of every width side by side sort by code point, as their UTF-8 bytes do.
        document["d"] = {"é": 1, "z": 2, "\u0100": 3, "😀": 4, "\uffff": 5, "": 6}
    expected = json.dumps(document, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
    assert korvo.to_json(document) == expected
    assert korvo.from_json(korvo.to_json(document)) == document


@pytest.mark.parametrize("width", list(WIDTHS))
def test_to_json_escapes_one_byte_strs_of_any_length(width):
    # Plain one-byte strs are copied in blocks; one character needing an escape, wherever it
    # stands and however long the str, sends it the careful way.
    for length in range(0, 40):
        for at in range(-1, length):
            for special in ('"', "\\", "\n", "\x1f"):
                text = "".join(special if i == at else "aé~"[i % 3 if width != "ascii" else 0] for i in range(length))
                document = [text, {text: WIDTHS[width]}]
                expected = json.dumps(document, ensure_ascii=False, separators=(",", ":"))
                assert korvo.to_json(document) == expected


def test_to_json_texts_of_changing_widths_one_after_another():
    # A text starts as wide as the one before it when that was small; each still comes out in the
    # narrowest form (a str of a wider form compares unequal), small or large.
    documents = []
    for width in ["ucs2", "ascii", "ucs4", "latin1", "ucs2", "ucs2", "ascii", "latin1", "ascii"]:
        documents.append({"k": WIDTHS[width], "n": [1, 2.5, None]})
        # Texts written where they start, and texts that outgrow that room in some widths.
        for length in (20000, 600000):
            documents.append([WIDTHS[width], "x" * length])
            documents.append(["x" * length, WIDTHS[width]])
    # Texts past a megabyte, which grow differently.
    documents.append([{"k": i, "v": "y" * 30} for i in range(60000)] + [WIDTHS["ucs4"]])
    for width in WIDTHS:
        for document in documents + [{"k": WIDTHS[width]}]:
            expected = json.dumps(document, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
            assert korvo.to_json(document) == expected


def test_to_json_keys_met_again_in_later_texts():
    # The same key objects in text after text of other widths, some needing a wider form than the
    # key, some not: each text is right and flagged ASCII only when it is.
    keys = {width: "k " + text for width, text in WIDTHS.items()}
    rounds = []
    for first in WIDTHS:
        for second in WIDTHS:
            rounds.append({keys[first]: 1, "n": [keys[second]]})
            rounds.append({keys[second]: {keys[first]: None}})
            rounds.append({"plain": keys["ascii"], keys["ascii"]: 2})
    for _ in range(3):
        for document in rounds:
            text = korvo.to_json(document)
            assert text == json.dumps(document, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
            assert text.isascii() == all(ord(c) < 128 for c in text)
    # Many keys, more than are kept: the oldest give way, and every text stays right.
    many = [{f"key {i} {'é' if i % 3 else ''}": i} for i in range(3000)]
    for document in many + many:
        assert korvo.to_json(document) == json.dumps(document, ensure_ascii=False, separators=(",", ":"))


@pytest.mark.parametrize(
    "obj",
    [["ok", "\ud800"], ["😀\udfff"], {"k": "x\udc00y"}, ["é", "\ud83d\ude00"]],
    ids=["ucs2", "ucs4", "member", "pair"],
)
def test_to_json_refuses_surrogates_anywhere(obj):
    with pytest.raises(TypeError, match="cannot convert str to JSON value"):
        korvo.to_json(obj)


@pytest.mark.parametrize(
    "obj, error, message",
    [
        (10**400, TypeError, "cannot convert int to JSON value"),
        (float("nan"), ValueError, "cannot convert non-finite float (NaN) to JSON value"),
        (float("inf"), ValueError, "cannot convert non-finite float (inf) to JSON value"),
        (float("-inf"), ValueError, "cannot convert non-finite float (-inf) to JSON value"),
        ((1, 2), TypeError, "cannot convert tuple to JSON value"),
        (bytearray(b"x"), TypeError, "cannot convert bytearray to JSON value"),
        ("\ud800", TypeError, "cannot convert str to JSON value"),
        ({1: 2}, TypeError, "'int' object is not an instance of 'str'"),
        ([[{"x": (1,)}]], TypeError, "cannot convert tuple to JSON value"),
    ],
)
def test_to_json_refusals(obj, error, message):
    with pytest.raises(error) as raised:
        korvo.to_json(obj)
    assert str(raised.value) == message


def test_to_json_bounds_nesting_like_the_reader():
    nested = []
    for _ in range(126):
        nested = [nested]
    assert korvo.from_json(korvo.to_json(nested)) == nested
    with pytest.raises(ValueError, match="recursion limit exceeded"):
        korvo.to_json([nested])
    looped = []
    looped.append(looped)
    with pytest.raises(ValueError):
        korvo.to_json(looped)
    cyclic = {}
    cyclic["self"] = cyclic
    with pytest.raises(ValueError):
        korvo.to_json(cyclic)


@pytest.mark.parametrize(
    "text, expected",
    [
        ('{"b":1,"a":[1,-2,1.5,null,true]}', {"a": [1, -2, 1.5, None, True], "b": 1}),
        ('{"k":1,"k":2}', {"k": 2}),
        ("9223372036854775808", 2.0**63),
        ("18446744073709551616", 2.0**64),
        ('"\\u00e9\\ud83d\\ude00"', "é😀"),
        (" [] ", []),
    ],
)
def test_from_json_values(text, expected):
    result = korvo.from_json(text)
    assert result == expected
    assert type(result) is type(expected)


def test_from_json_keys_of_every_length_and_shape():
    # Keys that share their length and their first or last bytes, short and long, ASCII and not,
    # repeated across objects: each must come back as written, whatever the reader reuses.
    stems = ["", "a", "ab", "ba", "abc", "abcd", "abdc", "abcdefgh", "abcdefgi", "bbcdefgh", "abcdefghijklmnop",
             "x" * 32, "x" * 31 + "y", "x" * 33, "é", "ée", "eé", "ключ", "🔑"]
    keys = [stem + suffix for stem in stems for suffix in ("", "1", "22")]
    document = [{key: index for index, key in enumerate(keys)}, {key: key for key in reversed(keys)}]
    text = json.dumps(document, ensure_ascii=False)
    for _ in range(2):
        result = korvo.from_json(text)
        assert result == document
        assert [list(member) for member in result] == [sorted(keys, key=str.encode)] * 2


def test_from_json_sorts_objects_of_any_size():
    for size in (2, 16, 17, 40):
        members = ",".join(f'"k{i:02}":{i}' for i in reversed(range(size)))
        result = korvo.from_json("{" + members + ',"k01":"again"}')
        assert list(result) == [f"k{i:02}" for i in range(size)]
        assert result["k01"] == "again"
        assert result["k00"] == 0


def test_from_json_keeps_sorted_keys_and_number_kinds():
    assert list(korvo.from_json('{"b":1,"a":2}')) == ["a", "b"]
    nested = korvo.from_json('{"b":{"y":1,"x":2},"a":[{"é":1,"e":2}],"b":{"z":1,"y":2}}')
    assert list(nested) == ["a", "b"]
    assert list(nested["b"].items()) == [("y", 2), ("z", 1)]
    assert list(nested["a"][0]) == ["e", "é"]
    assert type(korvo.from_json("9223372036854775807")) is int
    assert type(korvo.from_json("1.0")) is float


def sorted_keys(value):
    if isinstance(value, dict):
        return {key: sorted_keys(value[key]) for key in sorted(value, key=str.encode)}
    if isinstance(value, list):
        return [sorted_keys(item) for item in value]
    return value


@pytest.mark.parametrize("escaped", [False, True], ids=["raw", "escaped"])
@pytest.mark.parametrize("width", list(WIDTHS))
def test_from_json_reads_documents_of_every_width(width, escaped):
    # The argument's characters are read as the str holds them (one, two or four bytes each):
    # strings with and without escapes, keys out of order, short values that repeat and ones that
    # do not, each come back as the standard library reads them, keys sorted.
    wide = WIDTHS[width]
    document = [
        {"z": wide, "a": f'q"\\/\b\f\n\r\t\u0001{wide}', wide: [wide, "user", "user", "x" * 40]},
        {f"k{i}": f"v{i % 7}{wide if i % 3 == 0 else ''}" for i in reversed(range(30))},
        {"n": [0, -0, 7, -7, 2**63 - 1, -(2**63), 1.5, -0.0, 1e300, None, True, False]},
        # Around the sixteen characters looked at at a time, as keys and values.
        {"k" * n: ["v" * n, "v" * (n - 1) + '"', "v" * (n - 1) + wide] for n in range(12, 36)},
    ]
    text = json.dumps(document, ensure_ascii=escaped)
    for _ in range(2):
        result = korvo.from_json(text)
        assert result == json.loads(text)
        assert json.dumps(result) == json.dumps(sorted_keys(json.loads(text)))


@pytest.mark.parametrize(
    "text, expected",
    [
        ("1234567890123456789", 1234567890123456789),
        ("12345678901234567890", 12345678901234567890.0),
        ("-9223372036854775808", -(2**63)),
        ("-9223372036854775809", -9223372036854775809.0),
        ("-1234567890123456789012", -1.234567890123456789012e21),
        ("-0", 0),
        ("1E2", 100.0),
        ("1e-400", 0.0),
        ("2.5e+3", 2500.0),
    ],
)
def test_from_json_number_edges(text, expected):
    for document in (text, f"[{text}, \"\u2713\"]"):
        result = korvo.from_json(document)
        value = result[0] if isinstance(result, list) else result
        assert value == expected
        assert type(value) is type(expected)


def test_from_json_failures_in_wide_documents():
    # Positions count the bytes of the text's UTF-8, whatever width the str has.
    for wide, column in (("a", 9), ("é", 10), ("✓", 11), ("😀", 12)):
        with pytest.raises(ValueError, match=f"trailing comma at line 1 column {column}$"):
            korvo.from_json(f'["{wide}", 1,]')
        with pytest.raises(ValueError, match="control character"):
            korvo.from_json(f'["{wide}\x01"]')
    with pytest.raises(ValueError, match="number out of range"):
        korvo.from_json('["✓", 1e400]')
    # A str that is not Unicode text has no UTF-8 to read.
    with pytest.raises(UnicodeEncodeError):
        korvo.from_json('["\ud800"]')


@pytest.mark.parametrize(
    "text, message",
    [
        ("[1,", "EOF while parsing a value at line 1 column 3"),
        ("1 2", "trailing characters at line 1 column 3"),
        ("", "EOF while parsing a value at line 1 column 0"),
        ("NaN", "expected value at line 1 column 1"),
        ("[1,]", "trailing comma at line 1 column 4"),
        ("[" * 128 + "]" * 128, "recursion limit exceeded at line 1 column 128"),
    ],
)
def test_from_json_failures_name_the_position(text, message):
    with pytest.raises(ValueError) as raised:
        korvo.from_json(text)
    assert str(raised.value) == message


def test_from_json_takes_only_str():
    assert korvo.from_json("[" * 127 + "]" * 127) is not None
    with pytest.raises(TypeError, match="json_str"):
        korvo.from_json(b"[]")
    assert korvo.from_json(json_str="1") == 1
    assert korvo.to_json(obj=None) == "null"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: korvo.from_json(), "from_json() takes exactly one argument (0 given)"),
        (lambda: korvo.from_json("1", "2"), "from_json() takes exactly one argument (2 given)"),
        (lambda: korvo.from_json("1", json_str="2"), "from_json() takes exactly one argument (2 given)"),
        (lambda: korvo.from_json(text="1"), "from_json() got an unexpected keyword argument 'text'"),
        (lambda: korvo.to_json(), "to_json() takes exactly one argument (0 given)"),
        (lambda: korvo.to_json(value=1), "to_json() got an unexpected keyword argument 'value'"),
    ],
)
def test_functions_take_one_argument(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def test_functions_describe_themselves():
    assert korvo.to_json.__doc__ == "Convert a Python object to a JSON string."
    assert korvo.from_json.__doc__ == "Parse a JSON string into a Python object."
    assert korvo.to_json.__text_signature__ == "(obj)"
    assert korvo.from_json.__text_signature__ == "(json_str)"
    assert korvo.__all__.index("to_json") < korvo.__all__.index("from_json")
    assert math.isfinite(korvo.from_json("1e-400"))
