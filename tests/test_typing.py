"""The type stubs are true to the built module and useful to a type checker: stubtest finds them
consistent with it, every parameter list, default value and noted type matches the module's own
(and a stub edited to drift fails), the README's examples pass `mypy --strict`, the types it
infers are the precise ones, and a wrong program is an error."""

import ast
import os
import re
import subprocess
import sys

import pytest

import velmora
from velmora import JointFormat, JointTemplate, hmi, hspo, rmi, stmo

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = os.path.dirname(os.path.abspath(velmora.__file__))
ALLOWLIST = os.path.join(ROOT, "tests", "typing", "stubtest-allowlist.txt")
MODULES = {"velmora": velmora, "velmora.rmi": rmi, "velmora.stmo": stmo, "velmora.hmi": hmi, "velmora.hspo": hspo}
# Each mypy run takes a while on a busy machine (the suite's default is 120 s a test).
pytestmark = pytest.mark.timeout(900)

MYPY_CONFIG = """\
[mypy]
strict = True
"""


def mypy_missing():
    try:
        import mypy  # noqa: F401
    except ImportError as e:
        return str(e)
    return None


MYPY_MISSING = mypy_missing()


def test_mypy_is_installed():
    """The one failure when mypy is missing; every test that runs it is then skipped."""
    if MYPY_MISSING:
        pytest.fail(f"mypy is not installed ({MYPY_MISSING}): install the test extra, pip install \".[test]\"",
                    pytrace=False)


@pytest.fixture(scope="module")
def mypy_dir(tmp_path_factory):
    """A folder with the configuration and one cache for every mypy run of this module."""
    if MYPY_MISSING:
        pytest.skip("mypy is not installed: see test_mypy_is_installed")
    folder = tmp_path_factory.mktemp("mypy")
    (folder / "mypy.ini").write_text(MYPY_CONFIG)
    return folder


def run(args, cwd, timeout=600):
    """Runs a mypy tool in `cwd` against the velmora this test imported (its PYTHONPATH)."""
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True,
                          timeout=timeout, env={**os.environ, "PYTHONPATH": os.pathsep.join(
                              [os.path.dirname(PACKAGE)] + os.environ.get("PYTHONPATH", "").split(os.pathsep))})


def mypy(files, folder):
    r = run(["mypy", "--config-file", "mypy.ini", "--cache-dir", str(folder / "cache"), *files], folder)
    assert r.returncode in (0, 1), r.stdout + r.stderr
    return r


def test_package_carries_its_stubs():
    names = set(os.listdir(PACKAGE))
    assert {"py.typed", "__init__.pyi", "rmi.pyi", "stmo.pyi", "hmi.pyi", "hspo.pyi"} <= names


def test_stubtest(mypy_dir):
    """Every name, kind, property and class flag of the stubs matches the module; each entry of the
    allowlist is one stubtest cannot judge in a compiled module, and an entry no longer needed fails."""
    r = run(["mypy.stubtest", "velmora", "--allowlist", ALLOWLIST, "--mypy-config-file", "mypy.ini"], mypy_dir)
    assert r.returncode == 0, r.stdout[-20000:] + r.stderr


# --- The stubs against the module, member by member ----------------------------------------------
# stubtest reads names, kinds and class flags; it cannot read a compiled function's parameters nor
# the types of a compiled property. The checks below compare those with what the module states:
# each function's and constructor's parameters (names, kinds, default values), the types the
# bindings note (properties; a packet's constructor, envelope crossings and counterpart; a sum
# variant's payload) and which request a reply answers. Each takes the folder of the stubs, so that
# a drifted copy can be shown to fail.


def parse_def(text, defaults=()):
    """The ast of a signature text ("def f(a, b=1)"); a default written "\\N" is defaults[N]."""
    values = {}

    def placeholder(m):
        values[f"_velmora_default_{m.group(1)}"] = defaults[int(m.group(1))]
        return f"_velmora_default_{m.group(1)}"

    fn = ast.parse(re.sub(r"\\(\d+)", placeholder, text) + ": ...").body[0]
    return fn, values


def default_text(node, values=None):
    """A default as the repr of its value (0, 0.0 and False differ), or as written when it is no
    literal (module prefixes dropped)."""
    if isinstance(node, ast.Name) and values and node.id in values:
        return repr(values[node.id])
    try:
        return repr(ast.literal_eval(node))
    except ValueError:
        return annotation(node)


def params_of(fn, values=None):
    """(name, default text or None, positional-only, keyword-only) of each parameter; None for a
    function of *args or **kwargs."""
    a = fn.args
    if a.vararg or a.kwarg:
        return None
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + [default_text(d, values) for d in a.defaults]
    out = [(p.arg, d, i < len(a.posonlyargs), False) for i, (p, d) in enumerate(zip(positional, defaults))]
    out += [(p.arg, None if d is None else default_text(d, values), False, True)
            for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    return out


def show(params):
    """A parameter list as Python writes it: (self, a, b=None, *, c=1)."""
    out, star = [], False
    for name, default, _, keyword_only in params:
        if keyword_only and not star:
            out.append("*")
            star = True
        out.append(name if default is None else f"{name}={default}")
    return "(" + ", ".join(out) + ")"


def runtime_params(obj):
    """The parameters the module states for `obj` (for a packet class, its constructor's text
    signature), or None when it states none."""
    if isinstance(obj, type):
        text = getattr(obj, "__text_signature__", None)
        if text is None:
            return None
        fn, values = parse_def("def __init__(self, " + text[1:])
    else:
        sig = getattr(obj, "__nb_signature__", None)
        if not sig or len(sig) != 1:
            return None
        fn, values = parse_def(sig[0][0], sig[0][2] or ())
    return params_of(fn, values)


def stub_trees(package):
    """{module name: ast of its stub} of the stubs in `package`."""
    trees = {}
    for module in MODULES:
        name = "__init__" if module == "velmora" else module.split(".")[1]
        with open(os.path.join(package, name + ".pyi"), encoding="utf-8") as f:
            trees[module] = ast.parse(f.read())
    return trees


def stub_definitions(package):
    """({qualified name: [FunctionDef, ...]}, {qualified name: ClassDef}) of every stub."""
    functions, classes = {}, {}

    def walk(body, prefix):
        for node in body:
            if isinstance(node, ast.ClassDef):
                classes[f"{prefix}.{node.name}"] = node
                walk(node.body, f"{prefix}.{node.name}")
            elif isinstance(node, ast.FunctionDef):
                functions.setdefault(f"{prefix}.{node.name}", []).append(node)

    for module, tree in stub_trees(package).items():
        walk(tree.body, module)
    return functions, classes


def runtime_callables():
    """(qualified name, object) of every function, method and packet class of the module."""
    def walk(owner, prefix):
        for name, value in vars(owner).items():
            if name in ("__new__", "__class_getitem__") or isinstance(value, type(sys)):
                continue
            if isinstance(value, type):
                yield f"{prefix}.{name}", value
                yield from walk(value, f"{prefix}.{name}")
            elif hasattr(value, "__nb_signature__") or isinstance(value, classmethod):
                yield f"{prefix}.{name}", getattr(value, "__func__", value)

    for module_name, module in MODULES.items():
        yield from walk(module if module is not velmora else velmora._velmora_core, module_name)


def runtime_owner(qualname):
    """The module's object for a stub's qualified name ("velmora.rmi.FrcReadDIN"), or None."""
    owner = velmora
    for part in qualname.split(".")[1:]:
        owner = getattr(owner, part, None)
        if owner is None:
            return None
    return owner


def parameter_drift(package):
    """What the stubs in `package` say of parameters that the module does not: each function's
    names, default values and positional-only and keyword-only marks; a constructor where the
    module has none, or none where it has one; a function the module has and the stub lacks, or the
    other way round (stubtest leaves these to this check for the names its allowlist names)."""
    stubs, classes = stub_definitions(package)
    wrong = []
    for qualname, obj in runtime_callables():
        if isinstance(obj, type):
            init = obj.__dict__.get("__init__")
            constructor = hasattr(init, "__nb_signature__") or hasattr(obj.__dict__.get("__new__"), "__nb_signature__")
            declared = stubs.get(qualname + ".__init__")
            if declared is None and constructor and runtime_params(init) != [("self", None, False, False)]:
                wrong.append(f"{qualname}: the module has a constructor, the stub none")
            if declared is not None and not constructor:
                wrong.append(f"{qualname}: the stub has a constructor, the module none")
            expected = runtime_params(obj)
            if expected is not None and declared is not None and params_of(declared[0]) != expected:
                wrong.append(f"{qualname}.__init__: stub {show(params_of(declared[0]))}, module {show(expected)}")
            continue
        expected = runtime_params(obj)
        declared = stubs.get(qualname)
        if declared is None:
            owner_name, name = qualname.rsplit(".", 1)
            if not name.startswith("__") and (owner_name in classes or owner_name in MODULES):
                wrong.append(f"{qualname}: in the module, not the stub")
            continue  # else a dunder the stub leaves to object, or a class stubtest finds missing
        if expected is None:
            continue  # the module states no parameters
        for fn in declared:
            got = params_of(fn)
            if got is None:
                continue
            got, want = [p for p in got if not p[2]], [p for p in expected if not p[2]]
            if len(declared) > 1:  # overloads narrow types and defaults, never the names or kinds
                got, want = [(n, None, p, k) for n, _, p, k in got], [(n, None, p, k) for n, _, p, k in want]
            if got != want:
                wrong.append(f"{qualname}: stub {show(got)}, module {show(want)}")
    for qualname, defs in stubs.items():
        owner_name, name = qualname.rsplit(".", 1)
        owner = runtime_owner(owner_name)
        stub_class = classes.get(owner_name)
        if stub_class is not None and any(ast.unparse(d) == "type_check_only" for d in stub_class.decorator_list):
            continue
        if owner is not None and not hasattr(owner, name):
            wrong.append(f"{qualname}: in the stub, not the module")
    return list(dict.fromkeys(wrong))  # a class and its __init__ may report the same constructor


def test_parameters_match_the_module():
    """stubtest cannot read a compiled function's parameters: here each stub function's names,
    default values and positional-only and keyword-only marks are those the module states, a class
    the module gives no constructor has none in its stub, a packet class has its constructor's
    parameters, and no function is in the module or the stub only."""
    wrong = parameter_drift(PACKAGE)
    assert not wrong, "\n".join(wrong)


def annotation(node):
    """An annotation as text, module prefixes dropped ("_rmi.Position" -> "Position")."""
    return re.sub(r"\b\w+\.(?=[A-Z_])", "", ast.unparse(node))


def stub_properties(package):
    """{(module, class qualname, property): (getter type, setter type or None)} of every stub."""
    found = {}

    def walk(body, module, prefix):
        for node in body:
            if isinstance(node, ast.ClassDef):
                walk(node.body, module, f"{prefix}{node.name}.")
            elif isinstance(node, ast.FunctionDef):
                decorators = [ast.unparse(d) for d in node.decorator_list]
                key = (module, prefix[:-1], node.name)
                if "property" in decorators:
                    found[key] = (annotation(node.returns), None)
                elif f"{node.name}.setter" in decorators:
                    found[key] = (found[key][0], annotation(node.args.args[1].annotation))

    for module, tree in stub_trees(package).items():
        if module != "velmora":
            walk(tree.body, module.split(".")[1], "")
    return found


def runtime_properties():
    """{(module, class qualname, property): (getter type, setter type or None)} of every property of
    the module's classes, as the module states them: its table of property types, else the
    getter's own signature; None where the module states no type."""
    declared = {(m.split(".")[-1], c, p): t for (m, c, p), t in velmora._velmora_core._internal.property_types().items()}
    found = {}

    def walk(owner, module, prefix):
        for name, value in vars(owner).items():
            if isinstance(value, type) and value.__module__.split(".")[-1] == module and name != "__class__":
                walk(value, module, f"{prefix}{name}.")
            elif isinstance(value, property):
                key = (module, prefix[:-1], name)
                if key in declared:
                    found[key] = declared[key]
                    continue
                signature = getattr(value.fget, "__nb_signature__", None)
                returns = signature[0][0].rsplit("-> ", 1)[1] if signature else None
                typed = returns not in (None, "object", "list", "tuple", "dict") and value.fset is None
                found[key] = (returns, None) if typed else None

    for module in (hmi, stmo, hspo, rmi):
        walk(module, module.__name__.split(".")[-1], "")
    return found


def property_drift(package):
    """Every property of every class whose type the stubs in `package` give otherwise than the
    module: what its getter gives and what its setter takes (a float property takes any
    SupportsFloat, an integer one any SupportsIndex, as the module converts them)."""
    stubs, runtime = stub_properties(package), runtime_properties()
    wrong = [f"{'.'.join(key)}: the module states no type" for key, types in runtime.items() if types is None]
    wrong += [f"{'.'.join(key)}: stub {stubs.get(key)}, module {types}" for key, types in runtime.items()
              if types is not None and stubs.get(key) != tuple(types)]
    classes = {key[:2] for key in runtime}
    wrong += [f"{'.'.join(key)}: in the stub only" for key in stubs if key[:2] in classes and key not in runtime]
    return sorted(wrong)


def test_property_types_match_the_module():
    wrong = property_drift(PACKAGE)
    assert not wrong, "\n".join(wrong)


def signature_drift(package):
    """Each parameter and result type the module notes for a method (a packet's constructor, its
    envelope crossings and counterpart_typeinfo, a sum variant's payload) that the stubs in
    `package` give otherwise."""
    stubs, _ = stub_definitions(package)
    wrong = []
    for (module, cls, function, param), want in velmora._velmora_core._internal.signature_types().items():
        qualname = f"velmora.{module.split('.')[-1]}.{cls}.{function}"
        if want is None:
            continue  # the module states no type here
        if qualname not in stubs:
            wrong.append(f"{qualname}: in the module, not the stub")
            continue
        for fn in stubs[qualname]:
            if param == "return":
                got = annotation(fn.returns) if fn.returns else None
            else:
                args = fn.args.posonlyargs + fn.args.args + fn.args.kwonlyargs
                got = next((annotation(a.annotation) if a.annotation else None for a in args if a.arg == param), "")
            if got == "":
                wrong.append(f"{qualname}: the stub has no parameter {param}, the module's takes {want}")
            elif got != want:
                wrong.append(f"{qualname} {param}: stub {got}, module {want}")
    return list(dict.fromkeys(wrong))  # a function missing from the stub, once


def request_drift(package):
    """Every RMI packet class whose stub declares another pairing than the module's
    counterpart_typeinfo(): a request is a _Request of its reply (an _InstructionRequest for an
    instruction), which is what types RmiDriver.send(); an instruction's reply is an
    _InstructionReply, a command's is not."""
    _, classes = stub_definitions(package)
    wrong = []
    for name, cls in vars(rmi).items():
        stub = classes.get(f"velmora.rmi.{name}")
        if not isinstance(cls, type) or "counterpart_typeinfo" not in vars(cls) or stub is None:
            continue  # not a packet class, or one stubtest finds missing
        counterpart = cls.counterpart_typeinfo().__name__
        request = "into_send_packet" in vars(cls)
        instruction = hasattr(rmi.Instruction, name if request else counterpart)
        bases = [ast.unparse(b) for b in stub.bases]
        if request:
            pairs = [b for b in bases if b.startswith(("_Request[", "_InstructionRequest["))]
            want = f"{'_InstructionRequest' if instruction else '_Request'}[{counterpart}]"
            if pairs != [want]:
                wrong.append(f"velmora.rmi.{name}: stub bases {pairs}, module {want}")
        elif ("_InstructionReply" in bases) != instruction:
            wrong.append(f"velmora.rmi.{name}: the stub {'lacks' if instruction else 'has'} _InstructionReply, "
                         f"the reply to {'an instruction' if instruction else 'a command'}")
    return wrong


def test_method_types_and_pairs_match_the_module():
    wrong = signature_drift(PACKAGE) + request_drift(PACKAGE)
    assert not wrong, "\n".join(wrong)


# A hand edit that drifts from the module, and what the checks above say of it: (what drifts, stub
# file, [(text, replacement)], a pattern of the line the checks must report).
DRIFTS = [
    # Parameters: a wrong default, one of another type, a missing parameter, two swapped, one the
    # module does not have.
    ("wrong default", "rmi.pyi",
     [("buffer_cnt: SupportsIndex = 8,", "buffer_cnt: SupportsIndex = 16,")],
     r"^velmora\.rmi\.RmiDriverConfig\.__init__: stub \(self, .*buffer_cnt=16.*\), module \(self, .*buffer_cnt=8\b"),
    ("default of another type", "rmi.pyi",
     [("ext1: SupportsFloat = 0.0,", "ext1: SupportsFloat = 0,")],
     r"^velmora\.rmi\.Position\.__init__: stub \(.*ext1=0, .*\), module \(.*ext1=0\.0, "),
    ("wrong default of a method", "stmo.pyi",
     [("def wait_timeout(self, timeout_secs: SupportsFloat = 10.0) -> None:",
       "def wait_timeout(self, timeout_secs: SupportsFloat = 1.0) -> None:")],
     r"^velmora\.stmo\.StmoHandle\.wait_timeout: stub \(self, timeout_secs=1\.0\), module \(self, timeout_secs=10\.0\)$"),
    ("missing parameter", "rmi.pyi",
     [("def __init__(self, tool_number: SupportsIndex, frame: FrameData, group: SupportsIndex | None = None)",
       "def __init__(self, tool_number: SupportsIndex, frame: FrameData)")],
     r"^velmora\.rmi\.FrcWriteUToolData\.__init__: stub \(self, tool_number, frame\), "
     r"module \(self, tool_number, frame, group=None\)$"),
    ("swapped parameters", "rmi.pyi",
     [("def __init__(self, u_tool_number: SupportsIndex, u_frame_number: SupportsIndex,",
       "def __init__(self, u_frame_number: SupportsIndex, u_tool_number: SupportsIndex,")],
     r"^velmora\.rmi\.FrcSetUFrameUTool\.__init__: stub \(self, u_frame_number, u_tool_number, .*\), "
     r"module \(self, u_tool_number, u_frame_number, "),
    ("parameter in the stub only", "rmi.pyi",
     [("buffer_cnt: SupportsIndex = 8,", "buffer_cnt: SupportsIndex = 8, *, stub_only: bool = False,")],
     r"^velmora\.rmi\.RmiDriverConfig\.__init__: stub \(.*\*, stub_only=False.*\), module \((?!.*stub_only)"),
    # Property types: a getter's, a setter's, a setter under another name.
    ("getter type", "rmi.pyi",
     [("group: SupportsIndex | None = None) -> None: ...\n    @property\n    def tool_number(self) -> int:",
       "group: SupportsIndex | None = None) -> None: ...\n    @property\n    def tool_number(self) -> float:")],
     r"^rmi\.FrcWriteUToolData\.tool_number: stub \('float', 'SupportsIndex'\), module \('int', 'SupportsIndex'\)$"),
    ("setter type", "rmi.pyi",
     [("def timeout_secs(self, value: SupportsFloat)", "def timeout_secs(self, value: float)")],
     r"^rmi\.RmiDriverConfig\.timeout_secs: stub \('float', 'float'\), module \('float', 'SupportsFloat'\)$"),
    ("setter renamed", "rmi.pyi",
     [("def congifuration(self, value: Configuration)", "def configuration(self, value: Configuration)")],
     r"^rmi\.FrcWritePositionRegister\.congifuration: stub \('Configuration', None\), "
     r"module \('Configuration', 'Configuration'\)$"),
    # Noted parameter and result types.
    ("constructor parameter type", "rmi.pyi",
     [("def __init__(self, tool_number: SupportsIndex,", "def __init__(self, tool_number: SupportsFloat,")],
     r"^velmora\.rmi\.FrcWriteUToolData\.__init__ tool_number: stub SupportsFloat, module SupportsIndex$"),
    ("variant payload", "rmi.pyi",
     [("def __init__(self, _0: _rmi.FrcAbort)", "def __init__(self, _0: _rmi.FrcPause)")],
     r"^velmora\.rmi\.Command\.FrcAbort\.__init__ _0: stub FrcPause, module FrcAbort$"),
    ("variant item type", "rmi.pyi",
     [("def __getitem__(self, idx: int) -> _rmi.FrcAbort:", "def __getitem__(self, idx: int) -> object:")],
     r"^velmora\.rmi\.Command\.FrcAbort\.__getitem__ return: stub object, module FrcAbort$"),
    ("envelope result type", "rmi.pyi",
     [("def from_send_packet(packet: SendPacket) -> FrcWriteUToolData:",
       "def from_send_packet(packet: SendPacket) -> FrcWriteUFrameData:")],
     r"^velmora\.rmi\.FrcWriteUToolData\.from_send_packet return: stub FrcWriteUFrameData, module FrcWriteUToolData$"),
    ("HMI variant payload", "hmi.pyi",
     [("def __init__(self, _0: AlarmData)", "def __init__(self, _0: ProgramStatus)")],
     r"^velmora\.hmi\.AsgValue\.Alarm\.__init__ _0: stub ProgramStatus, module AlarmData$"),
    # Methods stubtest's allowlist leaves to these checks: one missing, one in the stub only.
    ("method missing", "rmi.pyi",
     [("    @staticmethod\n    def from_send_packet(packet: SendPacket) -> FrcWriteUToolData:\n"
       "        \"\"\"The `FrcWriteUToolData` a `SendPacket` holds.\n\n        Raises:\n"
       "            ValueError: The envelope holds another request (\"Packet type mismatch\").\n"
       "            TypeError: `packet` is not a `SendPacket`.\n        \"\"\"\n", "")],
     r"^velmora\.rmi\.FrcWriteUToolData\.from_send_packet: in the module, not the stub$"),
    ("method in the stub only", "rmi.pyi",
     [("    def from_response_packet(packet: ResponsePacket) -> FrcWriteUToolDataResponse:\n",
       "    def from_send_packet(packet: SendPacket) -> FrcWriteUToolDataResponse: ...\n"
       "    @staticmethod\n    def from_response_packet(packet: ResponsePacket) -> FrcWriteUToolDataResponse:\n")],
     r"^velmora\.rmi\.FrcWriteUToolDataResponse\.from_send_packet: in the stub, not the module$"),
    # A request paired with another's reply, consistently in its base and counterpart_typeinfo: mypy
    # finds nothing wrong, and send() would type the reply as the other one.
    ("request paired with another reply", "rmi.pyi",
     [("class FrcWriteUToolData(_Request[FrcWriteUToolDataResponse]",
       "class FrcWriteUToolData(_Request[FrcWriteUFrameDataResponse]"),
      ("def counterpart_typeinfo() -> type[FrcWriteUToolDataResponse]:",
       "def counterpart_typeinfo() -> type[FrcWriteUFrameDataResponse]:")],
     r"^velmora\.rmi\.FrcWriteUToolData: stub bases \['_Request\[FrcWriteUFrameDataResponse\]'\], "
     r"module _Request\[FrcWriteUToolDataResponse\]$"),
    ("instruction as a command", "rmi.pyi",
     [("class FrcWaitTime(_InstructionRequest[FrcWaitTimeResponse]", "class FrcWaitTime(_Request[FrcWaitTimeResponse]")],
     r"^velmora\.rmi\.FrcWaitTime: stub bases \['_Request\[FrcWaitTimeResponse\]'\], "
     r"module _InstructionRequest\[FrcWaitTimeResponse\]$"),
    ("instruction reply unmarked", "rmi.pyi",
     [("class FrcCallResponse(_InstructionReply, ", "class FrcCallResponse(")],
     r"^velmora\.rmi\.FrcCallResponse: the stub lacks _InstructionReply, the reply to an instruction$"),
]


def drifted_copy(tmp_path, file, edits):
    """The folder of a copy of the stubs with `edits` [(text, replacement)] made in `file`, each
    text found there once."""
    for name in os.listdir(PACKAGE):
        if name.endswith(".pyi"):
            with open(os.path.join(PACKAGE, name), encoding="utf-8") as f:
                (tmp_path / name).write_text(f.read())
    text = (tmp_path / file).read_text()
    for old, new in edits:
        assert text.count(old) == 1, f"the edit's anchor is not once in {file}: {old!r}"
        text = text.replace(old, new)
    (tmp_path / file).write_text(text)
    return str(tmp_path)


@pytest.mark.parametrize("file, edits, reported", [d[1:] for d in DRIFTS], ids=[d[0] for d in DRIFTS])
def test_a_drifted_stub_fails(tmp_path, file, edits, reported):
    """A copy of the stubs with one hand edit that no longer says what the module does: the checks
    report it, by name, with what the module says instead."""
    folder = drifted_copy(tmp_path, file, edits)
    wrong = parameter_drift(folder) + property_drift(folder) + signature_drift(folder) + request_drift(folder)
    assert any(re.search(reported, line) for line in wrong), "\n".join(wrong)


# --- Docstrings ----------------------------------------------------------------------------------
# Editors and the API reference read the stubs' docstrings (Google style). Every public class,
# function, method and property has one; the sections name only parameters the function has and
# exception classes that exist, so a renamed parameter or class leaves no stale line behind.

SECTIONS = ("Args", "Returns", "Raises", "Attributes")


def documented_members(package):
    """(qualified name, node, parameter names) of every stub member that needs a docstring: public
    classes (a sum variant and an errno-named NetworkError subclass too), functions, methods, property
    getters and dunder methods, and the variant payload `_0`. A constructor's parameters are
    documented in its class's docstring, a property's setter shares its getter's, and an overloaded
    function's first declaration carries it. Members of private (type-checking-only) classes need
    none."""
    found = []

    def params(fn):
        a = fn.args
        return {p.arg for p in a.posonlyargs + a.args + a.kwonlyargs} - {"self", "cls"}

    def public(name):
        return not name.startswith("_") or (name.startswith("__") and name.endswith("__")) or name == "_0"

    def walk(body, prefix):
        overloads = {}
        for node in body:
            if isinstance(node, ast.FunctionDef) and any(ast.unparse(d) == "overload" for d in node.decorator_list):
                overloads.setdefault(node.name, set()).update(params(node))
        seen = set()
        for node in body:
            if isinstance(node, ast.ClassDef) and public(node.name):
                init = next((f for f in node.body if isinstance(f, ast.FunctionDef) and f.name == "__init__"), None)
                found.append((f"{prefix}.{node.name}", node, params(init) if init else set()))
                walk(node.body, f"{prefix}.{node.name}")
            elif isinstance(node, ast.FunctionDef) and public(node.name) and node.name not in ("__init__", "__new__"):
                decorators = [ast.unparse(d) for d in node.decorator_list]
                if any(d.endswith((".setter", ".deleter")) for d in decorators) or node.name in seen:
                    continue
                seen.add(node.name)
                found.append((f"{prefix}.{node.name}", node, overloads.get(node.name) or params(node)))

    for module, tree in stub_trees(package).items():
        walk(tree.body, module)
    return found


def undocumented(package):
    return [name for name, node, _ in documented_members(package) if not ast.get_docstring(node)]


def resolves(name):
    """Whether an exception class named in a Raises section exists: "rmi.NetworkError",
    "NetworkError.TimeoutError" in the text is prose, the entry names the class itself."""
    owner = velmora if name.split(".")[0] in MODULES_BY_SHORT_NAME else __builtins__
    for part in name.split("."):
        owner = owner.get(part) if isinstance(owner, dict) else getattr(owner, part, None)
        if owner is None:
            return False
    return isinstance(owner, type) and issubclass(owner, BaseException)


MODULES_BY_SHORT_NAME = {"rmi", "hmi", "stmo", "hspo", "velmora"}


def docstring_drift(package):
    """Each docstring line that no longer says what the stub does: an entry of Args for a parameter
    the member does not take, an entry of Raises for a class that does not exist, a section heading
    that is none of Google style's sections the reference renders."""
    wrong = []
    for name, node, parameters in documented_members(package):
        text = ast.get_docstring(node)
        if not text:
            continue
        section = None
        for line in text.splitlines():
            heading = re.fullmatch(r"([A-Z][A-Za-z ]*):", line)
            if heading:
                section = heading.group(1)
                if section not in SECTIONS:
                    wrong.append(f"{name}: section {section!r} is none of {', '.join(SECTIONS)}")
                continue
            if not line.strip():
                continue
            if not line.startswith(" "):
                section = None  # prose after a section
                continue
            entry = re.match(r"    (\w[\w.]*): ", line)
            if not entry:
                continue
            if section == "Args" and entry.group(1) not in parameters:
                wrong.append(f"{name}: Args names {entry.group(1)!r}, which it does not take")
            if section == "Raises":
                target = entry.group(1)
                if not resolves(target if "." in target and target.split(".")[0] in MODULES_BY_SHORT_NAME
                                else target):
                    wrong.append(f"{name}: Raises names {target!r}, which is no exception class")
    return wrong


def test_every_public_member_of_the_stubs_has_a_docstring():
    missing = undocumented(PACKAGE)
    assert not missing, "without a docstring:\n" + "\n".join(missing)


def test_docstring_sections_name_what_exists():
    wrong = docstring_drift(PACKAGE)
    assert not wrong, "\n".join(wrong)


def test_the_simulators_public_api_has_docstrings():
    """velmora.sim's public classes, their public methods and properties, the pytest fixture and the
    command line's entry points each say what they do."""
    import velmora.sim
    from velmora.sim import __main__ as command_line, demo, pytest_plugin

    missing = []
    for name in velmora.sim.__all__:
        cls = getattr(velmora.sim, name)
        members = [(name, cls)] + [(f"{name}.{k}", v) for k, v in vars(cls).items() if not k.startswith("_")]
        for qualname, member in members:
            doc = (member.fget if isinstance(member, property) else member).__doc__
            if callable(member) or isinstance(member, (property, type)):
                if not (doc or "").strip():
                    missing.append(qualname)
    for qualname, fn in (("pytest_plugin.velmora_sim", pytest_plugin.velmora_sim),
                         ("__main__.main", command_line.main), ("demo.run_demo", demo.run_demo)):
        if not (getattr(fn, "__wrapped__", fn).__doc__ or "").strip():
            missing.append(qualname)
    assert not missing, "without a docstring: " + ", ".join(missing)


# A hand edit that leaves a docstring behind the stub, and what the checks above report: (what,
# stub file, [(text, replacement)], a pattern of the line the checks must report).
DOC_DRIFTS = [
    ("method without a docstring", "rmi.pyi",
     [('        """The reply class of this request: `FrcReadDINResponse`."""\n', "        ...\n")],
     r"^velmora\.rmi\.FrcReadDIN\.counterpart_typeinfo$"),
    ("property without a docstring", "stmo.pyi",
     [('    def cycle_us(self) -> int:\n        """The measured interpolation period, in microseconds (a gauge)."""',
       "    def cycle_us(self) -> int: ...")],
     r"^velmora\.stmo\.StmoStats\.cycle_us$"),
    ("errno-named subclass without a docstring", "hmi.pyi",
     [("    class ConnectionAbortedError(NetworkError, builtins.ConnectionAbortedError):\n        \"\"\"ECONNABORTED: this host "
       "aborted the SNPX connection; also a `ConnectionAbortedError`.\"\"\"",
       "    class ConnectionAbortedError(NetworkError, builtins.ConnectionAbortedError): ...")],
     r"^velmora\.hmi\.NetworkError\.ConnectionAbortedError$"),
    # An overload added above the one that carries the docstring: editors show the first one's.
    ("overloaded method whose first overload has none", "hmi.pyi",
     [("    @overload\n    def read(self, port: DataPort[_T, _Readable], index: SupportsIndex, count: Literal[1] = 1)",
       "    @overload\n    def read(self, port: DataPort[_T, _Readable], index: bool, count: Literal[1] = 1) -> HmiHandle[_T]: ...\n"
       "    @overload\n    def read(self, port: DataPort[_T, _Readable], index: SupportsIndex, count: Literal[1] = 1)")],
     r"^velmora\.hmi\.HmiDriver\.read$"),
    ("a parameter renamed in the signature only", "stmo.pyi",
     [("def wait_timeout(self, timeout_secs: SupportsFloat = 10.0) -> None:",
       "def wait_timeout(self, timeout: SupportsFloat = 10.0) -> None:")],
     r"^velmora\.stmo\.StmoHandle\.wait_timeout: Args names 'timeout_secs', which it does not take$"),
    ("an exception class that does not exist", "rmi.pyi",
     [("        rmi.IncompatibleVersionError: A field the controller's version",
       "        rmi.VersionError: A field the controller's version")],
     r"^velmora\.rmi\.RmiDriver\.send: Raises names 'rmi\.VersionError', which is no exception class$"),
    ("a section Google style does not know", "hspo.pyi",
     [("        Raises:\n            ValueError: A negative or non-finite `timeout_secs`.",
       "        Errors:\n            ValueError: A negative or non-finite `timeout_secs`.")],
     r"^velmora\.hspo\.HspoChannel\.wait_for: section 'Errors' is none of "),
]


@pytest.mark.parametrize("file, edits, reported", [d[1:] for d in DOC_DRIFTS], ids=[d[0] for d in DOC_DRIFTS])
def test_a_stub_docstring_left_behind_fails(tmp_path, file, edits, reported):
    """A copy of the stubs with one hand edit: the checks name the member and what is wrong."""
    folder = drifted_copy(tmp_path, file, edits)
    wrong = undocumented(folder) + docstring_drift(folder)
    assert any(re.search(reported, line) for line in wrong), "\n".join(wrong)


# --- The README ----------------------------------------------------------------------------------


def test_readme_examples_pass_mypy_strict(mypy_dir):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
    assert len(blocks) >= 6
    files = []
    for i, block in enumerate(blocks):
        (mypy_dir / f"readme_{i}.py").write_text(block)
        files.append(f"readme_{i}.py")
    r = mypy(files, mypy_dir)
    assert r.returncode == 0, r.stdout


# --- What the checker infers, and refuses ---------------------------------------------------------

SETUP = """\
import numpy as np
from velmora import JointFormat, JointTemplate, ThreadConfig, hmi, hspo, rmi, stmo
from velmora.sim import Simulator
sim = Simulator("127.0.0.1")
driver = rmi.RmiDriver(rmi.RmiDriverConfig("192.168.1.100"))
hmi_driver = hmi.HmiDriver("192.168.1.100")
stream = stmo.StreamMotionDriver("192.168.1.100", 5)
robot = hspo.HspoReceiver("192.168.1.100")
"""

# (expression, the type mypy reveals for it)
REVEALED = [
    ("driver.send(rmi.FrcGetStatus()).wait()", "velmora.rmi.FrcGetStatusResponse"),
    ("driver.send(rmi.FrcReadDIN(1)).wait_timeout(2.0).port_value", "int"),
    ("driver.send(rmi.FrcReadCartesianPosition()).wait().pos", "velmora.rmi.Position"),
    ("driver.send(rmi.FrcWaitTime(0.5))", "velmora.rmi.RmiHandle[velmora.rmi.FrcWaitTimeResponse]"),
    ("driver.connect()", "velmora.rmi.FrcConnectResponse"),
    ("driver.version()", "tuple[int, int] | None"),
    ("rmi.FrcInitialize().group_mask", "int | None"),
    ("rmi.FrcJointMotionJRep(rmi.JointAngles(JointFormat.FanucDeg, JointTemplate.SIX, 0, 0, 0, 0, 0, 0),"
     " rmi.SpeedType.TimeSec, 20, rmi.TermType.FINE, 0).term_type", "velmora.rmi.TermType"),
    ("[driver.send(i) for i in [rmi.FrcSetUFrame(0), rmi.FrcWaitTime(0.5)]][0].wait().sequence_id", "int"),
    ("rmi.Command.FrcAbort(rmi.FrcAbort())[0]", "velmora.rmi.FrcAbort"),
    ("stream.wait_for_command_position()", "velmora.stmo.CommandPositionResponsePacket | None"),
    ("stream.control_loop().__enter__().wait_for_status(1.0).joints_raw()", "list[float]"),
    ("stream.command_motion([])", "velmora.stmo.StmoHandle"),
    ("stream.fetch_movement_limits().joints[0].calculate(1, 1, 1, 1)",
     "tuple[float, float, float]"),
    ("hmi_driver.read(hmi.Register, 500).wait()", "int"),
    ("hmi_driver.read(hmi.DigitalInput, 0, 8).wait()", "list[bool]"),
    ("sum(hmi_driver.read(hmi.Register, 1, count=4).wait())", "int"),
    ("hmi_driver.read(hmi.Register, 1, len([1, 2])).wait()", "int | list[int]"),  # a count known only as an int
    ("rmi.Position(np.float32(1.5), 0, 0, 0, 0, 0)", "velmora.rmi.Position"),
    ("stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, np.zeros(6))",
     "velmora.stmo.MotionCommandPacket"),
    ("hmi_driver.register_asg(str, index=1)", "velmora.hmi.AsgInterface[str, str]"),
    ("hmi_driver.register_asg(hmi.PositionData, True, frame=0).read(hmi_driver).wait().cartesian.flip",
     "velmora.hmi.FlipState"),
    ("hmi_driver.register_asg(hmi.BoolIoSignal.DigitalOutput, index=1, simulation=False)",
     "velmora.hmi.AsgInterface[bool, bool]"),
    ("hmi_driver.register_sysvar_asg_array(int, 4, name='$X').read(hmi_driver).wait()", "list[int]"),
    ("robot.tcp.wait_for(1.0)", "velmora.hspo.TcpCartesianPositionPacket | None"),
    ("robot.joint.recv_all()", "list[velmora.hspo.JointAnglesPacket]"),
    ("robot.var.try_recv()", "velmora.hspo.VariablesPacket | None"),
    ("sim.start().joints", "tuple[float, ...]"),
    ("sim.set_pendant(mode='T1').mode", "Literal['AUTO'] | Literal['T1'] | Literal['T2']"),
    ("[driver.send(rmi.FrcWaitTime(0.1)), driver.send(rmi.FrcSetUTool(1))]",
     "list[velmora.rmi.RmiHandle[velmora.rmi._InstructionReply]]"),
]

# (a wrong line, what mypy says of it)
WRONG = [
    ("rmi.FrcJointMotionJRep('0 0 0 0 0 0', rmi.SpeedType.TimeSec, 20, rmi.TermType.FINE, 0)",
     'Argument 1 to "FrcJointMotionJRep" has incompatible type "str"; expected "JointAngles"'),
    ("rmi.FrcWritePositionRegister(1, 'config', driver.send(rmi.FrcReadCartesianPosition()).wait().pos)",
     'Argument 2 to "FrcWritePositionRegister" has incompatible type "str"; expected "Configuration"'),
    ("stream.command_motion_single(stmo.PoseData(0, 0, 0, 0, 0, 0))",
     'incompatible type "PoseData"; expected "MotionCommandPacket"'),
    ("driver.send(rmi.FrcGetStatus()).wait().servo_redy", '"FrcGetStatusResponse" has no attribute "servo_redy"'),
    ("driver.send(rmi.FrcGetStatus()).wait().port_value", '"FrcGetStatusResponse" has no attribute "port_value"'),
    ("robot.tcp.wait_for(1.0).yaw", 'Item "None" of "TcpCartesianPositionPacket | None" has no attribute "yaw"'),
    ("rmi.FrcReadDIN()", 'Missing positional argument "port_number" in call to "FrcReadDIN"'),
    ("rmi.JointAngles(JointFormat.FanucDeg, JointTemplate.SIX, 0, 0, 0)", 'Missing positional arguments "j4", "j5", "j6"'),
    ("stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, [0.0] * 6)", "Missing positional argument"),
    ("rmi.FrcReadDIN(port_num=1)", 'Unexpected keyword argument "port_num" for "FrcReadDIN"'),
    ("rmi.RmiDriverConfig('192.168.1.100', timeout_secs='2')", 'incompatible type "str"; expected "SupportsFloat"'),
    ("rmi.Position('1.5', 0, 0, 0, 0, 0)", 'Argument 1 to "Position" has incompatible type "str"; expected "SupportsFloat"'),
    ("rmi.FrcReadDIN(1.0)", 'Argument 1 to "FrcReadDIN" has incompatible type "float"; expected "SupportsIndex"'),
    ("rmi.FrcInitialize(group_mask=None).rtsa = 'yes'", 'Incompatible types in assignment (expression has type "str", variable has type "bool")'),
    ("driver.send(rmi.FrcGetStatusResponse)", 'Argument 1 to "send" of "RmiDriver" has incompatible type'),
    ("driver.connect().port_number = 1", 'Property "port_number" defined in "FrcConnectResponse" is read-only'),
    ("hmi_driver.write(hmi.DigitalOutput, 1, 'on')", 'Argument 3 to "write" of "HmiDriver" has incompatible type "str"; expected "bool | Sequence[bool]"'),
    ("hmi_driver.write(hmi.Register, 1, [1.5])", 'incompatible type "float"'),
    ("hmi_driver.register_asg(float)", "No overload variant"),
    ("hmi_driver.register_asg(int, index=1)", 'Argument 1 to "register_asg" of "HmiDriver" has incompatible type "type[int]"'),
    ("hmi_driver.register_asg(bool, index=1)", 'Argument 1 to "register_asg" of "HmiDriver" has incompatible type "type[bool]"'),
    ("hmi_driver.register_asg_array(int, 2, index=1)", 'incompatible type "type[int]"'),
    ("hmi_driver.write(hmi.DigitalInput, 1, True)",
     'Argument 1 to "write" of "HmiDriver" has incompatible type "DataPort[bool, Literal[\'input\']]"'),
    ("hmi_driver.read(hmi.Command, 0)",
     'Argument 1 to "read" of "HmiDriver" has incompatible type "DataPort[str, Literal[\'command\']]"'),
    ("error: RuntimeError = hmi.CommandError('refused')",
     'Incompatible types in assignment (expression has type "CommandError", variable has type "RuntimeError")'),
    ("hmi_driver.register_asg(float, idx=1)", "No overload variant"),
    ("hmi_driver.register_asg(hmi.PositionData, current=True, frame=0)", "No overload variant"),
    ("stmo.StreamMotionDriver('127.0.0.1', 1, protocol_version=2)", "incompatible type"),
    ("import velmora; velmora.set_log_level('debug')", 'incompatible type "str"; expected "LogLevel"'),
    ("hspo.initialize_broker('0.0.0.0:15001', 1)", 'incompatible type "int"; expected "ThreadConfig | None"'),
    ("class Mine(rmi.RmiDriver): pass", 'Cannot inherit from final class "RmiDriver"'),
    ("sim.set_pendant(mode='T3')", 'Argument "mode" to "set_pendant" of "Simulator" has incompatible type'),
    ("Simulator('127.0.0.1', 0.004)", "Too many positional arguments"),
    # Covariance widens a handle's reply type, never narrows it.
    ("handles: list[rmi.RmiHandle[rmi.FrcWaitTimeResponse]] = [driver.send(rmi.FrcWaitTime(0.1)), driver.send(rmi.FrcSetUTool(1))]",
     'incompatible type "FrcSetUTool"; expected "_Request[FrcWaitTimeResponse]"'),
    # A queue holds one reply type: covariant handles do not change that.
    ("rmi.RmiHandleQueue[rmi.FrcSetUFrameResponse]().push(driver.send(rmi.FrcSetUTool(1)))",
     'incompatible type "FrcSetUTool"; expected "_Request[FrcSetUFrameResponse]"'),
    ("reply: rmi.FrcWaitTimeResponse = [driver.send(rmi.FrcWaitTime(0.1)), driver.send(rmi.FrcSetUTool(1))][1].wait()",
     'Incompatible types in assignment (expression has type "_InstructionReply", variable has type "FrcWaitTimeResponse")'),
    # One row where a batch of rows is due, and rows of text.
    ("stmo.check_batch(stream.fetch_movement_limits(), [0.0] * 6, 0.008)",
     'Argument 2 to "check_batch" has incompatible type "list[float]"'),
    ("stmo.check_batch(stream.fetch_movement_limits(), ['0 0 0 0 0 0'], 0.008)",
     'Argument 2 to "check_batch" has incompatible type "list[str]"'),
]


# Lines a type checker takes: NumPy numbers and arrays where the module converts them, every port's
# reads and the writable ports' writes, and the exception classes as the built-in ones they subclass.
RIGHT = [
    "p = rmi.Position(0, 0, 0, 0, 0, 0)\np.z += np.float32(50)\np.x = np.float64(1.0)",
    "rmi.FrcWritePositionRegister(np.int64(3), rmi.Configuration(*np.zeros(6, dtype=np.uint8)), rmi.Position(*np.ones(6)))",
    "hmi_driver.read(hmi.DigitalInput, np.int64(0), count=np.int64(2))\nhmi_driver.write(hmi.Command, 0, 'CLRALM')",
    "hmi_driver.write_unsafe(hmi.DigitalInput, 1, True)",
    "def show(port: hmi.DataPort[bool]) -> None:\n    hmi_driver.read(port, 1)\nshow(hmi.DigitalInput)",
    "timeout: TimeoutError = hmi.OperationTimeoutError('Timeout')\nlost: ConnectionError = rmi.NetworkError('x')",
    "try:\n    pass\nexcept (rmi.RmiError, hmi.HmiError, stmo.StreamMotionError) as e:\n    base: velmora.VelmoraError = e",
    # Handles of different requests in one list, their replies read as objects, or as what all
    # instructions' replies carry.
    "from collections.abc import Sequence\nwait = driver.send(rmi.FrcWaitTime(0.1))\ntool = driver.send(rmi.FrcSetUTool(1))\n"
    "handles: list[rmi.RmiHandle[object]] = [wait, tool, driver.send(rmi.FrcGetStatus())]\n"
    "def wait_all(handles: Sequence[rmi.RmiHandle[object]]) -> list[object]:\n"
    "    return [h.wait_timeout(1.0) for h in handles]\n"
    "wait_all([wait, tool])\nsequence_ids: list[int] = [h.wait().sequence_id for h in [wait, tool]]",
    # A batch as a 2-D NumPy array, a list of arrays, a list of lists, or a tuple of tuples.
    "limits = stream.fetch_movement_limits()\nstmo.check_batch(limits, np.zeros((4, 6)), 0.008)\n"
    "stmo.check_batch(limits, [np.zeros(6), np.ones(6)], np.float64(0.004))\n"
    "stmo.check_batch(limits, [[0.0] * 6, [0.0, 0.0, 0.0, 0.0, 0.0, 1.0]], 0.008)\n"
    "stmo.check_batch(limits, [[0, 0], [1, 1]], 0.008)\n"
    "stmo.check_batch(limits, ((0.0, 1.0), (0.5, 1.5)), 0.008)",
]


def test_the_module_takes_the_numpy_values_the_stubs_allow():
    """What the RIGHT rows hand the module runs, with the values the module converts."""
    import numpy as np

    p = rmi.Position(np.float32(1.5), 0, 0, 0, 0, 0)
    p.z += np.float32(50)
    p.x = np.float64(0.25)
    assert (p.x, p.y, p.z) == (0.25, 0.0, 50.0)
    register = rmi.FrcWritePositionRegister(np.int64(3), rmi.Configuration(*np.ones(6, dtype=np.uint8)),
                                            rmi.Position(*np.arange(6.0)))
    assert (register.register_number, register.congifuration.utool_number, register.position.r) == (3, 1, 5.0)
    command = stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, np.arange(6.0))
    assert str(command) == str(stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX,
                                                                        [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]))
    assert stmo.AxisMotionConstraint(np.zeros(20), np.ones(20)).max_payload == [1.0] * 20
    with pytest.raises(hmi.NetworkError):  # the arguments converted, the driver not connected
        hmi.HmiDriver("127.0.0.1").read(hmi.Register, np.int64(1), count=np.uint16(2))
    # A 2-D array is a batch of rows: J2's step of 10 degrees in 8 ms into row 3 breaks 100 deg/s.
    axis = stmo.JointMovementLimit(*(stmo.AxisMotionConstraint([x] * 20, [x] * 20) for x in (100.0, 1e6, 1e9)))
    limits = stmo.JointMovementLimits(2000, [axis] * 6)
    rows = np.zeros((4, 6))
    stmo.check_batch(limits, rows, np.float64(0.008))
    rows[3, 1] = 10.0
    with pytest.raises(ValueError, match=r"^J2 velocity .* at row 3 "):
        stmo.check_batch(limits, rows, 0.008)
    stmo.check_batch(limits, [np.zeros(2), np.ones(2) * 0.5], 0.008)


@pytest.fixture(scope="module")
def checked(mypy_dir):
    """mypy's output for one file per case, run once: {file name: output lines}."""
    files = []
    for i, (expression, _) in enumerate(REVEALED):
        (mypy_dir / f"revealed_{i}.py").write_text(SETUP + f"reveal_type({expression})\n")
        files.append(f"revealed_{i}.py")
    for i, (line, _) in enumerate(WRONG):
        (mypy_dir / f"wrong_{i}.py").write_text(SETUP + line + "\n")
        files.append(f"wrong_{i}.py")
    for i, lines in enumerate(RIGHT):
        (mypy_dir / f"right_{i}.py").write_text("import velmora\n" + SETUP + lines + "\n")
        files.append(f"right_{i}.py")
    r = mypy(files, mypy_dir)
    out = {}
    for line in r.stdout.splitlines():
        out.setdefault(line.split(":", 1)[0], []).append(line)
    return out


@pytest.mark.parametrize("index", range(len(REVEALED)), ids=[e for e, _ in REVEALED])
def test_revealed_type(checked, index):
    expected = REVEALED[index][1]
    lines = checked.get(f"revealed_{index}.py", [])
    lines = [line.replace("builtins.", "") for line in lines]  # mypy writes int, older ones builtins.int
    assert lines == [f'revealed_{index}.py:{SETUP.count(chr(10)) + 1}: note: Revealed type is "{expected}"'], lines


@pytest.mark.parametrize("index", range(len(RIGHT)), ids=RIGHT)
def test_right_program_passes(checked, index):
    assert checked.get(f"right_{index}.py", []) == []


@pytest.mark.parametrize("index", range(len(WRONG)), ids=[line for line, _ in WRONG])
def test_wrong_program_is_an_error(checked, index):
    lines = checked.get(f"wrong_{index}.py", [])
    errors = [line for line in lines if ": error: " in line]
    assert errors and all(f"wrong_{index}.py:{SETUP.count(chr(10)) + 1}:" in e for e in errors), lines
    assert any(WRONG[index][1] in e for e in errors), lines

