"""Helpers of the tool-server suites."""


def text_of(result):
    """The one text of a tool result."""
    assert not result.isError, result
    (content,) = result.content
    return content.text
