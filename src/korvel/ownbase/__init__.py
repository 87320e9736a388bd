"""Training on a base of one's own molecules and predicting new ones from
that training: the package side of examples/train_own_base.py and
examples/predict_new.py.

- `base`: a base's rows read and checked, the origin a model set records;
- `folder`: what a training writes into its folder, its record, and how a
  training is put in place;
- `training`: the training (`train`, and `main`, the command line);
- `prediction`: the prediction of new molecules (`predict`, `main`).
"""
