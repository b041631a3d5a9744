"""Vocabulary blocks and frequency-ranked vocabularies (qz7_core)."""
import pytest

from qz7_core import build_vocab, encode_vocab


@pytest.mark.parametrize(
    "items,hexbytes",
    [
        (["a", "bc"], "02 61 00 62 63 00"),
        ([], "00"),
        (["é"], "01 c3 a9 00"),
        ([5], "01 35 00"),
        ([1.5, True, None], "03 31 2e 35 00 54 72 75 65 00 4e 6f 6e 65 00"),
        (("x",), "01 78 00"),
    ],
)
def test_encode_vocab_table(items, hexbytes):
    assert encode_vocab(items) == bytes.fromhex(hexbytes)


def test_encode_vocab_of_many_items_has_a_multibyte_count():
    block = encode_vocab([str(i) for i in range(200)])
    assert block[:2] == b"\xc8\x01" and block.count(0) == 200


def test_encode_vocab_refuses_a_lone_surrogate():
    with pytest.raises(UnicodeEncodeError):
        encode_vocab(["ok", "\ud800"])


def test_encode_vocab_refuses_an_item_holding_nul():
    # A reader splits items at 0x00: such an item could never come back whole.
    with pytest.raises(ValueError):
        encode_vocab(["a\x00b"])


@pytest.mark.parametrize(
    "items,min_count,expected_list",
    [
        (["b", "a", "b", "c", "a"], 1, ["b", "a", "c"]),
        (["b", "a", "b", "c", "a"], 2, ["b", "a"]),
        ([], 1, []),
        (["x", "y", "y", "z", "z", "z"], 1, ["z", "y", "x"]),
        (["x", "y", "y", "z", "z", "z"], 3, ["z"]),
        (["x"], 5, []),
    ],
)
def test_build_vocab_ranks_by_count_then_first_appearance(items, min_count, expected_list):
    vocab_dict, vocab_list = build_vocab(items, min_count)
    assert vocab_list == expected_list
    assert vocab_dict == {item: i for i, item in enumerate(expected_list)}
    assert list(vocab_dict) == expected_list


def test_build_vocab_uses_python_equality_and_keeps_the_first_key():
    vocab_dict, vocab_list = build_vocab([1, 1.0, True, "1"], min_count=1)
    assert vocab_list == [1, "1"] and type(vocab_list[0]) is int
    assert vocab_dict == {1: 0, "1": 1}


def test_build_vocab_takes_any_iterable():
    assert build_vocab(iter("abb")) == ({"b": 0, "a": 1}, ["b", "a"])


def test_build_vocab_refuses_unhashable_items():
    with pytest.raises(TypeError):
        build_vocab([["list"]])


def test_block_positions_follow_the_vocab_dict():
    vocab_dict, vocab_list = build_vocab("the cat and the dog and the end".split())
    block = encode_vocab(vocab_list)
    items = block[1:].split(b"\x00")[:-1]
    assert [items.index(w.encode()) for w in vocab_dict] == list(vocab_dict.values())
