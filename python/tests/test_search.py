"""A search from Python through morvane-tool sweep: the plan of a dict of
distributions is the tool's own, the runs are its runs, and the leaderboard
its report's."""
import pytest

import morvane
from conftest import tool


def test_a_space_of_grids_and_distributions_plans_runs_and_ranks_as_the_tool(shared, tmp_path):
    space = {"learning_rate": morvane.log_uniform(1e-4, 1e-2), "label_smoothing": [0, 0.05],
             "shuffle": morvane.choice([3, 4]), "patience": morvane.integer(1, 2)}
    summary = morvane.plan_search(shared[0], tmp_path / "py", space, samples=2, seed=7, epochs=1, max_samples=100)
    assert summary == f"Planned 4 runs (4 configurations x 1 seed x 1 fold) in {tmp_path / 'py'}/plan.jsonl"
    tool("sweep", "plan", "--input", shared[0], "--out", tmp_path / "cli", "--sample",
         "learning-rate=log-uniform:0.0001:0.01", "--label-smoothing", "0,0.05", "--sample", "shuffle=choice:3,4",
         "--sample", "patience=int:1:2", "--samples", 2, "--sample-seed", 7, "--epochs", 1, "--max-samples", 100)
    assert (tmp_path / "py" / "plan.jsonl").read_text() == (tmp_path / "cli" / "plan.jsonl").read_text()

    assert "sweep run: 4 of 4 runs finished" in morvane.run_search(tmp_path / "py", jobs=2)
    rows = morvane.leaderboard(tmp_path / "py")
    assert [row["rank"] for row in rows] == [1, 2, 3, 4]
    assert {row["label_smoothing"] for row in rows} == {"0", "0.05"}
    losses = [row["validation_loss"] for row in rows]
    assert losses == sorted(losses)
    report = morvane.search_report(tmp_path / "py")
    assert report["best_command"][:2] == ["morvane-tool", "train"]
    assert {entry["setting"] for entry in report["importance"]} <= set(space)


def test_a_halved_search_and_its_refusals(shared, tmp_path):
    morvane.plan_search(shared[0], tmp_path / "halved", {"learning_rate": morvane.log_uniform(1e-4, 1e-1)}, samples=4,
                        epochs=2, rungs=[1], reduction=2, max_samples=100)
    morvane.run_search(tmp_path / "halved")
    report = morvane.search_report(tmp_path / "halved")
    assert report["halving"]["pruned_runs"] == 2
    with pytest.raises(morvane.SearchError, match="a reduction factor must be a whole number of at least 2") as caught:
        morvane.plan_search(shared[0], tmp_path / "refused", {"learning_rate": [1e-3]}, epochs=2, rungs=[1],
                            reduction=1)
    assert caught.value.exit_code == 2
    assert not (tmp_path / "refused").exists()
    with pytest.raises(ValueError, match="must be a list of values or a distribution"):
        morvane.plan_search(shared[0], tmp_path / "bad", {"learning_rate": 1e-3})
