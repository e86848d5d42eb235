"""The README's RMI example runs as written, against a fake controller in place of the robot."""

import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_readme_rmi_example_runs(fake_rmi, capsys):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    usage = text[text.index("## Using it"):]
    code = re.search(r"```python\n(.*?)```", usage, re.S).group(1)
    assert 'ROBOT = "192.168.1.100"' in code
    fake = fake_rmi()
    exec(compile(code.replace("192.168.1.100", fake.address), "README.md", "exec"), {})
    out = capsys.readouterr().out.splitlines()
    assert out == ["RMI version (7, 3) on port 16002", "servo ready: 1 RMI motion status: 0", "DI[1] = 1",
                   "move done, sequence 1"]
    names = [next(iter(line.values())) for line in fake.lines()]
    assert names == ["FRC_GetStatus", "FRC_ReadDIN", "FRC_Initialize", "FRC_JointMotionJRep", "FRC_Disconnect"]
