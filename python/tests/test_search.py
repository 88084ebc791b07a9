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
    planned, cost = summary.splitlines()
    assert planned == f"Planned 4 runs (4 configurations x 1 seed x 1 fold) in {tmp_path / 'py'}/plan.jsonl"
    assert cost.startswith("Cost: 4 epochs, each a pass over 100 records (400 records)")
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

    # The tool's copy of the plan, run too, ranks beside it: the same
    # configurations tie, and a tie goes to the sweep named first.
    morvane.run_search(tmp_path / "cli", jobs=2)
    together = morvane.leaderboard(tmp_path / "py", tmp_path / "cli")
    assert [row["sweep"] for row in together] == [str(tmp_path / "py"), str(tmp_path / "cli")] * 4
    assert [row["validation_loss"] for row in together] == [loss for loss in losses for _ in range(2)]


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


def test_a_rate_probe_suggests_what_the_tool_reports(shared, tmp_path):
    probe = morvane.probe_rates(shared[0], tmp_path / "probe", 1e-4, 1e-2, epochs=1, max_samples=100, jobs=2)
    tool("sweep", "plan", "--input", shared[0], "--out", tmp_path / "cli", "--probe-rates", "1e-4:1e-2", "--epochs", 1,
         "--max-samples", 100)
    assert (tmp_path / "probe" / "plan.jsonl").read_text() == (tmp_path / "cli" / "plan.jsonl").read_text()
    assert [row["learning_rate"] for row in probe.curve] == [1e-4, 3e-4, 1e-3, 3e-3, 1e-2]
    report = morvane.search_report(tmp_path / "probe")["rate_probe"]
    assert [row["figure"] for row in probe.curve] == [point["figure"] for point in report["curve"]]
    # Ranked by loss: the suggestion is the lowest figure's rate, its edge
    # and schedule as the rule says.
    assert probe.ranked_by == "loss"
    assert probe.learning_rate == min(probe.curve, key=lambda row: row["figure"])["learning_rate"]
    assert probe.edge == {1e-4: "lowest", 1e-2: "highest"}.get(probe.learning_rate, "inside")
    assert probe.schedule == ("cosine" if probe.best_epoch >= probe.epochs else "plateau")
    assert probe.options() == {"learning_rate": probe.learning_rate, "schedule": probe.schedule}
    # A second call trains nothing more and suggests the same.
    assert morvane.probe_rates(shared[0], tmp_path / "probe", 1e-4, 1e-2, epochs=1, max_samples=100) == probe

    with pytest.raises(morvane.SearchError, match="two powers of ten with LOW below HIGH") as caught:
        morvane.probe_rates(shared[0], tmp_path / "refused", 1e-2, 1e-4)
    assert caught.value.exit_code == 2
    assert not (tmp_path / "refused").exists()
