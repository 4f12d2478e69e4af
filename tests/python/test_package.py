import importlib


def test_package_and_native_import():
    qorvex = importlib.import_module("qorvex")
    native = importlib.import_module("qorvex._native")
    assert native.__version__ == qorvex.__version__
