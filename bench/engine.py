"""Speed of the configuration engine against plain references run in the
same process:

- the result table of a trained network (transfer results, leave-one-out
  values, jacobian rows) against the same table made with vectorised numpy;
- saving the project configuration (text made first, then a new file
  renamed over the old one) against writing the parser's text straight into
  the file.

    python3 bench/engine.py
"""
import os
import shutil
import tempfile

import numpy as np

import measured  # noqa: F401  (first: the build it measures)
from korvel.core.qxtoolbox import QXEngine
from timing import best_of


class Network:
    def __init__(self, n, outputs, params, seed=0):
        rng = np.random.default_rng(seed)
        self.inputCount, self.outputCount = 0, outputs
        cols = [rng.normal(size=(n, outputs)) for _ in range(2)]
        cols.append(rng.uniform(0.05, 0.6, size=(n, outputs)))
        cols += [rng.normal(size=(n, outputs)) for _ in range(2)]
        self.transfer = np.hstack(cols)
        self.jacobian = rng.normal(size=(n, params))
        self.outputNames = ["o%d" % k for k in range(outputs)]
        self.parameterNames = ["w%d" % p for p in range(params)]
        self.correlMatrix = self.projectionMatrix = None

    def getTransferResults(self):
        return self.transfer, self.jacobian


def numpy_table(net):
    t, no = net.transfer, net.outputCount
    loo = t[:, :no] + t[:, 3 * no:4 * no] / (1 - t[:, 2 * no:3 * no])
    return np.hstack([t, loo, net.jacobian])


def main():
    print(measured.banner())
    folder = tempfile.mkdtemp(prefix="bench-engine-")
    default = os.path.join(folder, "default.cfg")
    with open(default, "w") as f:
        f.write("[connectivity]\nc = -1\n")
    engine = QXEngine(folder, default)

    print("result table            examples  engine (ms)  numpy (ms)  ratio")
    for n, outputs, params in [(300, 1, 50), (5000, 1, 200), (5000, 3, 200)]:
        net = Network(n, outputs, params)
        assert np.allclose(engine.getResults(net)[0], numpy_table(net))
        ours = best_of(lambda: engine.getResults(net), number=5)
        ref = best_of(lambda: numpy_table(net), number=5)
        print("  %2d outputs %4d params %8d %12.3f %11.3f %6.2f" % (outputs, params, n, ours * 1e3, ref * 1e3,
                                                                   ours / ref))

    project = os.path.join(folder, "proj.cfg")
    engine.sconfigFile = project
    engine.updateConfig("projects", [("model%d" % i, "/models/model%d.cfg" % i) for i in range(200)])
    engine.save()
    conf = engine.projectConf

    def straight():
        with open(project, "w") as f:
            conf.write(f)

    ours = best_of(engine.save, number=20)
    ref = best_of(straight, number=20)
    print("project save (200 models): whole-file %.3f ms, straight write %.3f ms, ratio %.2f"
          % (ours * 1e3, ref * 1e3, ours / ref))
    shutil.rmtree(folder)


if __name__ == "__main__":
    main()
