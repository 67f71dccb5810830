import quorvel


def test_module_imports_with_empty_docstring():
    assert quorvel.__doc__ == ""
    assert isinstance(quorvel.__all__, list)
