"""Makes the three sample analysis documents that a new installation starts with.

Each analysis's Python files (analyses/<name>/) run for real, one after the other, the way the
backend runs a session's code: written into a project folder's artifacts/ package with the runner
epilogue appended, beside the utilities package, and run as modules of that package with the
studio's own plotting and image packages (figures get the image exporter's dark and light
thumbnails, then packed as 256-colour PNGs, since the program carries the documents). The texts
of the assistant's replies and notes are written here, their numbers taken from the same seeded
data the runs used. The draft documents then go through the backend's own
finishing tool (sample_sessions_finish), which fills in what the backend itself derives from a
run: the stored output, the result summary, the parsed action blocks and the session thumbnails.

Run from anywhere, after a build (the finishing tool is build/bin/sample_sessions_finish):

    uv run --project scripts/sample_sessions python scripts/sample_sessions/make_sample_sessions.py

The documents are written to resources/sample_sessions/, where the build embeds them. The runs
need a Chromium for the thumbnails (BROWSER_PATH, default /usr/bin/chromium).
"""

import argparse
import base64
import importlib
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
ANALYSES = HERE / "analyses"
STEP_UTILS = ROOT / "src-kestrin" / "agent" / "code_steps" / "step_utils" / "python"
EPILOGUE = ROOT / "src-kestrin" / "artifacts" / "artifact_run" / "python" / "runner_epilogue.py"
EPILOGUE_SEPARATOR = "\n\n# --- Execute display() ---\n"
RESULT_START = "__RESULT_START__"
RESULT_END = "__RESULT_END__"


# --- Document plans ------------------------------------------------------------------------------


@dataclass
class Run:
    """One execute_python reply and its result step."""

    filename: str
    title: str
    intro: str  # the reply's text before its code block; may use the facts
    notes: list = field(default_factory=list)  # (type, text) pairs; may use the facts
    review: str | None = None  # the chart review's description, for figure results


@dataclass
class Human:
    text: str
    hidden: bool = False


@dataclass
class Todos:
    intro: str
    items: list


@dataclass
class Done:
    text: str  # the reply's text before its done block
    context: str
    methodology: str
    limitations: list
    follow_up_prompt: str
    follow_up_questions: list


@dataclass
class Document:
    file_name: str
    folder: str
    name: str
    prompt: str
    steps: list  # Human, Todos, Run, Done in session order; a system "done" follows each Done
    facts: object = None  # a function of the imported artifacts package giving the texts' numbers


def carshare_facts(artifacts):
    trips = artifacts.inspect_data.load_trips()
    days = trips["date"].nunique()
    per_day = (trips.groupby("area")["trips"].sum() / days).sort_values(ascending=False)
    profile = trips.groupby(["day_type", "area", "hour"])["trips"].mean()
    weekday, weekend = profile["Weekday"], profile["Weekend"]

    def peak(series, area):
        return int(series[area].idxmax())

    return {
        "rows": f"{len(trips):,}",
        "days": days,
        "total": f"{int(trips['trips'].sum()):,}",
        "top_area": per_day.index[0],
        "top_per_day": f"{per_day.iloc[0]:.0f}",
        "second_area": per_day.index[1],
        "second_per_day": f"{per_day.iloc[1]:.0f}",
        "low_area": per_day.index[-1],
        "low_per_day": f"{per_day.iloc[-1]:.0f}",
        "ratio": f"{per_day.iloc[0] / per_day.iloc[-1]:.1f}",
        "bp_morning": peak(weekday, "Business Park"),
        "bp_weekend_level": f"{weekend['Business Park'].max():.1f}",
        "bp_weekday_level": f"{weekday['Business Park'].max():.1f}",
        "old_town_peak": peak(weekend, "Old Town"),
        "waterfront_weekend_peak": peak(weekend, "Waterfront"),
        "downtown_weekday_peak": peak(weekday, "Downtown"),
        "airport_morning": int(weekday["Airport"].loc[:11].idxmax()),
    }


def iris_facts(artifacts):
    iris = artifacts.load_iris.load_iris()
    means = iris.groupby("species", observed=True).mean()
    setosa_max = iris[iris["species"] == "setosa"]["petal_length"].max()
    others_min = iris[iris["species"] != "setosa"]["petal_length"].min()
    versi_max_w = iris[iris["species"] == "versicolor"]["petal_width"].max()
    virg_min_w = iris[iris["species"] == "virginica"]["petal_width"].min()
    overlap = int(((iris["species"] == "versicolor") & (iris["petal_width"] >= virg_min_w)).sum()
                  + ((iris["species"] == "virginica") & (iris["petal_width"] <= versi_max_w)).sum())
    return {
        "rows": len(iris),
        "setosa_petal": f"{means.loc['setosa', 'petal_length']:.2f}",
        "versicolor_petal": f"{means.loc['versicolor', 'petal_length']:.2f}",
        "virginica_petal": f"{means.loc['virginica', 'petal_length']:.2f}",
        "setosa_max": f"{setosa_max:.1f}",
        "others_min": f"{others_min:.1f}",
        "setosa_sepal_width": f"{means.loc['setosa', 'sepal_width']:.2f}",
        "versicolor_sepal_width": f"{means.loc['versicolor', 'sepal_width']:.2f}",
        "overlap": overlap,
        "shared_low": f"{virg_min_w:.1f}",
        "shared_high": f"{versi_max_w:.1f}",
    }


def stocks_facts(artifacts):
    prices = artifacts.load_stocks.load_prices()
    ranked = artifacts.performance_metrics.performance(prices)
    vol = artifacts.volatility_analysis.volatility_table(prices)
    by_ticker = vol.set_index("ticker")
    best, worst = ranked.iloc[0], ranked.iloc[-1]
    calm = vol.iloc[-1]
    wild = vol.iloc[0]
    best_ratio = vol.sort_values("return_per_risk", ascending=False).iloc[0]
    wide = prices.pivot(index="date", columns="ticker", values="close")
    indexed = wide / wide.iloc[0] * 100
    low_ticker = indexed.min().idxmin()
    low_date = indexed[low_ticker].idxmin()
    rolling = artifacts.volatility_analysis.daily_returns(prices).rolling(30).std().dropna()
    wild_share = (rolling.idxmax(axis=1) == vol.iloc[0]["ticker"]).mean() * 100
    return {
        "rows": f"{len(prices):,}",
        "days": prices["date"].nunique(),
        "tickers": len(ranked),
        "best": best["ticker"],
        "best_return": f"{best['return_pct']:+.1f}",
        "worst": worst["ticker"],
        "worst_return": f"{worst['return_pct']:+.1f}",
        "gainers": int((ranked["return_pct"] > 0).sum()),
        "wild": wild["ticker"],
        "wild_vol": f"{wild['annual_volatility_pct']:.1f}",
        "wild_drawdown": f"{wild['max_drawdown_pct']:.1f}",
        "calm": calm["ticker"],
        "calm_vol": f"{calm['annual_volatility_pct']:.1f}",
        "best_vol": f"{by_ticker.loc[best['ticker'], 'annual_volatility_pct']:.1f}",
        "worst_fall": f"{-by_ticker.loc[worst['ticker'], 'max_drawdown_pct']:.1f}",
        "ratio_ticker": best_ratio["ticker"],
        "ratio": f"{best_ratio['return_per_risk']:.2f}",
        "best_end": f"{indexed[best['ticker']].iloc[-1]:.0f}",
        "worst_end": f"{indexed[worst['ticker']].iloc[-1]:.0f}",
        "low_ticker": low_ticker,
        "low_level": f"{indexed[low_ticker].min():.0f}",
        "low_month": f"{low_date:%B}",
        "wild_share": f"{wild_share:.0f}",
        "worst_vol": f"{by_ticker.loc[worst['ticker'], 'annual_volatility_pct']:.1f}",
    }


CARSHARE = Document(
    file_name="carshare_demand_peak_hours.json",
    folder="carshare",
    name="Sample Analysis: Carshare Demand and Peak Hours by Area",
    prompt="[Sample dataset: vx.data.carshare] Show where carshare demand is highest and how peak "
    "hours vary across different areas of the city.",
    facts=carshare_facts,
    steps=[
        Human("{prompt}"),
        Todos(
            "I'll look at the trip data first, then compare demand across areas and work out "
            "when each area peaks.",
            [
                "Load the carshare trips and check their coverage and quality",
                "Compare total demand across the city's areas",
                "Map demand by area and hour of day",
                "Compare peak hours between areas on weekdays and weekends",
                "Summarise where and when demand is highest",
            ],
        ),
        Human("continue", hidden=True),
        Run(
            "inspect_data.py",
            "Inspect carshare trip data",
            "Let me start by loading the trip data and checking what it covers: how many areas "
            "and hours, and whether any area has gaps.",
            notes=[
                ("description", "Hourly trip starts for six areas over {days} days: {rows} "
                 "area-hours and {total} trips in total."),
                ("finding", "Every area has data for every hour; hours without trips are night "
                 "hours, not gaps in the data."),
                ("methodology", "Trips are grouped by area; the mean is taken over all "
                 "area-hours, nights included."),
            ],
        ),
        Run(
            "carshare_analysis.py",
            "Demand by area and hour",
            "The data is complete: {rows} area-hours over {days} days. Now I'll compare average "
            "daily demand across the areas and lay out demand by hour of day for each of them.",
            notes=[
                ("finding", "{top_area} has the highest demand with about {top_per_day} trips a "
                 "day, ahead of {second_area} ({second_per_day}); {low_area} has the lowest "
                 "({low_per_day}), {ratio} times less than {top_area}."),
                ("finding", "The heatmap shows two commuter bands at 7-9 and 16-18 in "
                 "{top_area} and Business Park, and an evening band in Old Town."),
                ("methodology", "Daily demand is total trips divided by the {days} days "
                 "observed; the heatmap shows the mean trips of each area-hour over all days."),
            ],
            review="A bar chart of average daily trips for six areas, sorted from highest to "
            "lowest, and a heatmap of average trips per area and hour of day. Both are legible "
            "and labelled.",
        ),
        Run(
            "peak_patterns.py",
            "Peak hours by area",
            "{top_area} leads with about {top_per_day} trips a day. Next I'll look at when each "
            "area peaks and how that changes between weekdays and weekends.",
            notes=[
                ("finding", "On weekdays Business Park peaks at {bp_morning}:00 and "
                 "{top_area} at {downtown_weekday_peak}:00: commuter demand."),
                ("finding", "At weekends the peaks move: Old Town to {old_town_peak}:00 and "
                 "Waterfront to {waterfront_weekend_peak}:00, while Business Park drops from "
                 "{bp_weekday_level} to {bp_weekend_level} trips at its busiest hour."),
                ("methodology", "A peak hour is the hour with the highest mean trips for that "
                 "area and day type."),
            ],
            review="A line chart of weekday demand through the day for each area, and grouped "
            "bars of each area's peak hour on weekdays and weekends. Legends and axes are clear.",
        ),
        Done(
            "Demand is highest in {top_area}, and the areas peak at very different times.",
            "Four weeks of hourly trip starts in six areas ({rows} area-hours, {total} trips). "
            "{top_area} has the most demand at about {top_per_day} trips a day and {low_area} the "
            "least at about {low_per_day}. Weekday peaks follow commuting in {top_area} and "
            "Business Park (morning {bp_morning}:00, evening around {downtown_weekday_peak}:00), "
            "the Airport has an early peak at {airport_morning}:00 besides its evening one, and "
            "at weekends demand moves to Old Town in the evening ({old_town_peak}:00) and the "
            "Waterfront in the afternoon ({waterfront_weekend_peak}:00).",
            "Trips were totalled per area and day, averaged per area-hour, and each area's peak "
            "hour taken separately for weekdays and weekends.",
            [
                "Four weeks of data: seasonal and holiday effects are not covered.",
                "Trip starts only: where trips end and how long cars are used is not known.",
            ],
            "Check whether fleet size in each area matches its peak demand",
            [
                "Which areas run short of cars at their peak hour?",
                "How does demand change with the weather?",
                "Where do trips that start in Downtown end?",
            ],
        ),
    ],
)

IRIS = Document(
    file_name="iris_classification.json",
    folder="iris",
    name="Sample Analysis: Iris Species Classification by Dimensions",
    prompt="[Sample dataset: vx.data.iris] Visualize what distinguishes the three Iris species by "
    "petal and sepal dimensions.",
    facts=iris_facts,
    steps=[
        Human("{prompt}"),
        Todos(
            "I'll load the measurements, plot them by species and back the pictures with "
            "numbers.",
            [
                "Load the iris measurements and check the species counts",
                "Plot petal and sepal dimensions by species",
                "Compare each species' means and spread per measurement",
                "Summarise which measurements separate the species",
            ],
        ),
        Human("continue", hidden=True),
        Run(
            "load_iris.py",
            "Load iris measurements",
            "First I'll load the measurements and check that all three species are there.",
            notes=[
                ("description", "{rows} flowers, 50 per species, with sepal and petal length "
                 "and width in centimetres."),
                ("finding", "No measurement is missing."),
            ],
        ),
        Run(
            "species_visualizations.py",
            "Petal and sepal dimensions by species",
            "All {rows} flowers are there, 50 per species. Now the pictures: petal and sepal "
            "scatter plots coloured by species, and petal length per species.",
            notes=[
                ("finding", "Petals alone tell setosa apart: its longest petal is "
                 "{setosa_max} cm, and no other flower's petal is shorter than {others_min} cm."),
                ("finding", "Versicolor and virginica share the petal widths from {shared_low} to "
                 "{shared_high} cm, where {overlap} of their 100 flowers lie; their sepal "
                 "measurements overlap even more."),
                ("methodology", "Scatter plots of the raw measurements; the box plot shows the "
                 "median, quartiles and range of petal length per species."),
            ],
            review="Two scatter plots of petal and sepal dimensions coloured by species and a "
            "box plot of petal length per species. The species are easy to tell apart by colour.",
        ),
        Run(
            "species_stats.py",
            "Species statistics",
            "The petal plots separate the species well. To put numbers on it I'll compare each "
            "species' mean and spread for every measurement.",
            notes=[
                ("finding", "Mean petal length rises from {setosa_petal} cm (setosa) to "
                 "{versicolor_petal} cm (versicolor) and {virginica_petal} cm (virginica)."),
                ("finding", "Sepal width separates the species least; setosa has the widest "
                 "sepals ({setosa_sepal_width} cm against {versicolor_sepal_width} cm for "
                 "versicolor)."),
                ("methodology", "Separation is the gap between the largest and smallest species "
                 "mean, divided by the mean of the species' standard deviations."),
            ],
        ),
        Done(
            "Petal dimensions are what distinguish the three species.",
            "The {rows} flowers split cleanly by petal size: setosa's petals are short "
            "(mean {setosa_petal} cm, never above {setosa_max} cm), versicolor's medium "
            "({versicolor_petal} cm) and virginica's long ({virginica_petal} cm). Sepal "
            "dimensions overlap much more; only setosa stands out there, with wider sepals.",
            "Scatter and box plots of the four measurements by species, and per-species means "
            "and standard deviations with a separation score per measurement.",
            [
                "150 flowers from one classic sample: other populations may vary more.",
                "Separation is judged one measurement at a time, not in combination.",
            ],
            "Train a simple classifier on the petal measurements and check its accuracy",
            [
                "How accurately do petal measurements alone predict the species?",
                "Which flowers are misclassified, and why?",
                "Do the ratios of length to width separate the species better?",
            ],
        ),
    ],
)

STOCKS = Document(
    file_name="price_trends_performance.json",
    folder="stocks",
    name="Sample Analysis: Stock Price Trends and Performance Analysis",
    prompt="[Sample dataset: vx.data.stocks] Plot stock price trends for all tickers over the past "
    "year and highlight the best and worst performers.",
    facts=stocks_facts,
    steps=[
        Human("{prompt}"),
        Run(
            "load_stocks.py",
            "Load daily stock prices",
            "<todos>\n- Load the daily prices and check their coverage\n- Compute each ticker's "
            "return over the year\n- Plot the price trends with the best and worst performers "
            "highlighted\n- Summarise the results\n</todos>\n\nI'll start by loading the daily "
            "closing prices and checking which tickers and dates they cover.",
            notes=[
                ("description", "{days} trading days of closing prices for {tickers} tickers, "
                 "{rows} rows."),
                ("finding", "Every ticker has a close for every trading day."),
            ],
        ),
        Run(
            "performance_metrics.py",
            "Performance metrics",
            "The prices cover all {days} trading days for each of the {tickers} tickers. Now I'll "
            "rank them by their return over the year.",
            notes=[
                ("finding", "{best} is the best performer at {best_return}% and {worst} the "
                 "worst at {worst_return}%."),
                ("finding", "{gainers} of the {tickers} tickers ended the year higher than they "
                 "started."),
                ("methodology", "Return is the last close divided by the first close of the "
                 "year, minus one."),
            ],
        ),
        Run(
            "stock_trends_chart.py",
            "Stock price trends",
            "{best} leads with {best_return}% and {worst} trails with {worst_return}%. I'll plot "
            "all the price trends rebased to 100 so they are comparable, with those two drawn in "
            "front.",
            notes=[
                ("finding", "Rebased to 100, {best} ends the year at {best_end} and {worst} at "
                 "{worst_end}; the lowest point of any ticker is {low_ticker}'s {low_level} in "
                 "{low_month}."),
                ("methodology", "Each ticker's closes are divided by its first close and "
                 "multiplied by 100."),
            ],
            review="A line chart of the tickers' prices rebased to 100 over 2024, the best performer "
            "in green and the worst in pink drawn thicker, the others in grey, with a dotted line "
            "at 100.",
        ),
        Done(
            "Here are the year's price trends, with {best} the best performer and {worst} the "
            "worst.",
            "Over {days} trading days {best} returned {best_return}% and {worst} "
            "{worst_return}%; {gainers} of {tickers} tickers gained. The trend chart rebases "
            "every ticker to 100 and draws the best and worst performers in front.",
            "Returns from the first and last close of the year; prices rebased to their first "
            "close for the chart.",
            [
                "Closing prices only: dividends and intraday moves are not included.",
                "One year: the ranking may not hold over other periods.",
            ],
            "Compare volatility across the stocks",
            [
                "Compare volatility across the stocks",
                "Which ticker had the deepest drawdown?",
                "How correlated are the tickers' daily returns?",
            ],
        ),
        Human("Compare volatility across the stocks"),
        Run(
            "volatility_analysis.py",
            "Volatility analysis",
            "I'll measure how much each ticker moves: the annualised volatility of daily "
            "returns, the best and worst single days, and the deepest drawdown.",
            notes=[
                ("finding", "{wild} is the most volatile at {wild_vol}% a year, with a drawdown "
                 "of {wild_drawdown}%; {calm} is the calmest at {calm_vol}%."),
                ("finding", "{ratio_ticker} earned the most return per unit of risk "
                 "({ratio})."),
                ("methodology", "Volatility is the standard deviation of daily returns times "
                 "the square root of 252; drawdown is the largest fall from a running high."),
            ],
        ),
        Run(
            "volatility_charts.py",
            "Volatility charts",
            "{wild} swings the most and {calm} the least. Two charts to show it: volatility over "
            "time, and risk against return.",
            notes=[
                ("finding", "{wild} has the highest 30-day volatility on {wild_share}% of the "
                 "trading days charted."),
                ("finding", "In the risk-return chart {best}, the best performer, sits at "
                 "{best_vol}% volatility and {worst}, the worst, at {worst_vol}%."),
                ("methodology", "Rolling volatility over 30 trading days, annualised."),
            ],
            review="A line chart of each ticker's rolling 30-day volatility and a scatter plot "
            "of annual volatility against return with each point labelled by its ticker.",
        ),
        Done(
            "{wild} is the most volatile stock and {calm} the least.",
            "Annualised volatility ranges from {calm_vol}% ({calm}) to {wild_vol}% ({wild}), "
            "whose deepest drawdown was {wild_drawdown}%. {worst}, the worst performer, fell "
            "{worst_fall}% from its high. {ratio_ticker} earned the most return per unit of "
            "risk ({ratio}).",
            "Daily returns from closing prices; volatility annualised with 252 trading days; "
            "rolling volatility over 30 days; drawdown from the running maximum.",
            [
                "Volatility from one year of daily closes; it changes over time.",
                "Return per risk ignores the risk-free rate.",
            ],
            "Look at how correlated the tickers' daily returns are",
            [
                "How correlated are the tickers' daily returns?",
                "What would an equal-weight portfolio of all the tickers have returned?",
                "Which ticker recovered fastest from its drawdown?",
            ],
        ),
    ],
)

DOCUMENTS = [CARSHARE, IRIS, STOCKS]


# --- Runs ------------------------------------------------------------------------------------------


def iris_csv():
    """The iris measurements bundled with scikit-learn, as this package's CSV text."""
    from sklearn.datasets import load_iris

    bunch = load_iris(as_frame=True)
    frame = bunch.frame.rename(columns={
        "sepal length (cm)": "sepal_length",
        "sepal width (cm)": "sepal_width",
        "petal length (cm)": "petal_length",
        "petal width (cm)": "petal_width",
    })
    frame["species"] = [bunch.target_names[t] for t in frame.pop("target")]
    return frame.to_csv(index=False, float_format="%.1f")


def analysis_code(doc, filename):
    code = (ANALYSES / doc.folder / filename).read_text(encoding="utf-8")
    if "@IRIS_CSV@" in code:
        code = code.replace("@IRIS_CSV@", iris_csv())
    # A code block's code never ends in a line break; the stored file is the code as run.
    return code.rstrip("\n")


def prepare_project(folder):
    (folder / "artifacts").mkdir(parents=True)
    (folder / "artifacts" / "__init__.py").write_text("", encoding="utf-8")
    (folder / "utils").mkdir()
    (folder / "utils" / "__init__.py").write_text("", encoding="utf-8")
    for name in ("display_util.py", "get_credential_util.py", "studio_data_util.py"):
        shutil.copyfile(STEP_UTILS / name, folder / "utils" / name)


def run_artifact(folder, filename, code, browser):
    """Runs one file as the backend does; its result text and run time in milliseconds."""
    epilogue = EPILOGUE.read_text(encoding="utf-8")
    (folder / "artifacts" / filename).write_text(code + EPILOGUE_SEPARATOR + epilogue,
                                                 encoding="utf-8")
    env = dict(os.environ, BROWSER_PATH=browser, PYTHONDONTWRITEBYTECODE="1")
    started = time.monotonic()
    ran = subprocess.run(
        [sys.executable, "-m", "artifacts." + filename.removesuffix(".py")],
        cwd=folder, env=env, capture_output=True, text=True, timeout=300,
    )
    elapsed_ms = int((time.monotonic() - started) * 1000)
    if ran.returncode != 0 or RESULT_START not in ran.stdout:
        sys.exit(f"{filename} failed ({ran.returncode}):\n{ran.stderr}")
    text = ran.stdout.split(RESULT_START, 1)[1].split(RESULT_END, 1)[0].strip()
    result = json.loads(text)
    if result.get("type") == "error":
        sys.exit(f"{filename} failed:\n{result.get('value')}")
    if '"type": "figure"' in text and '"thumbnail"' not in text:
        sys.exit(f"{filename}: a figure has no thumbnail (is {browser} a Chromium?)")
    # The code as stored: a later run's file must not be read back with the epilogue.
    (folder / "artifacts" / filename).write_text(code, encoding="utf-8")
    return json.dumps(shrink_thumbnails(result)), elapsed_ms


def small_png(b64):
    """The picture as a 256-colour PNG: a third of the exporter's size, and hardly different."""
    from PIL import Image

    picture = Image.open(io.BytesIO(base64.b64decode(b64))).convert("RGB")
    out = io.BytesIO()
    picture.quantize(colors=256, method=Image.Quantize.MEDIANCUT).save(out, "PNG", optimize=True)
    return base64.b64encode(out.getvalue()).decode("ascii")


def shrink_thumbnails(value):
    """The result with every figure thumbnail made small; the documents are carried in the program."""
    if isinstance(value, list):
        return [shrink_thumbnails(v) for v in value]
    if not isinstance(value, dict):
        return value
    out = {k: shrink_thumbnails(v) for k, v in value.items()}
    if out.get("type") == "figure":
        for key in ("thumbnail", "thumbnail_light"):
            if isinstance(out.get(key), str):
                out[key] = small_png(out[key])
    return out


def import_artifacts(folder):
    sys.path.insert(0, str(folder))
    try:
        for name in [m for m in sys.modules if m == "artifacts" or m.startswith("artifacts.")]:
            del sys.modules[name]
        package = importlib.import_module("artifacts")
        for path in sorted((folder / "artifacts").glob("*.py")):
            if path.stem != "__init__":
                setattr(package, path.stem, importlib.import_module("artifacts." + path.stem))
        return package
    finally:
        sys.path.remove(str(folder))


# --- Step contents ---------------------------------------------------------------------------------


def human(text, hidden=False):
    return {"content_type": "human", "text": text, "hidden": hidden, "uploaded_files": [],
            "source": "typed", "skill_expansions": []}


def assistant(text):
    # "parsed" and "premature_done" are the parser's: the finishing tool fills them in.
    return {"content_type": "assistant", "text": text, "hidden": False}


def code_block(filename, title, code):
    return (f"<execute_python>\n<title>{title}</title>\n<filename>{filename}</filename>\n"
            f"<code>\n{code}\n</code>\n</execute_python>")


def done_block(done, facts):
    def fill(text):
        return text.format(**facts)

    limitations = "\n".join("- " + fill(x) for x in done.limitations)
    questions = "\n".join("- " + fill(x) for x in done.follow_up_questions)
    return (f"{fill(done.text)}\n\n<done>\n<context>{fill(done.context)}</context>\n"
            f"<methodology>{fill(done.methodology)}</methodology>\n"
            f"<limitations>\n{limitations}\n</limitations>\n"
            f"<follow_up_prompt>{fill(done.follow_up_prompt)}</follow_up_prompt>\n"
            f"<follow_up_questions>\n{questions}\n</follow_up_questions>\n</done>")


def system_done():
    return {"content_type": "system", "event": "done", "message": None,
            "title": "Analysis complete"}


def draft_document(doc, browser, work):
    folder = work / doc.folder
    prepare_project(folder)
    runs = {}
    files = []
    for step in doc.steps:
        if isinstance(step, Run):
            code = analysis_code(doc, step.filename)
            print(f"running {doc.folder}/{step.filename}", file=sys.stderr)
            runs[step.filename] = (code, *run_artifact(folder, step.filename, code, browser))
            files.append({"filename": step.filename, "content": code})
    facts = dict(doc.facts(import_artifacts(folder)), prompt=doc.prompt)

    steps = []

    def add(step_type, content):
        steps.append({"step_type": step_type, "sequence_number": len(steps), "content": content})

    for step in doc.steps:
        if isinstance(step, Human):
            add("human", human(step.text.format(**facts), step.hidden))
        elif isinstance(step, Todos):
            items = "\n".join("- " + item for item in step.items)
            add("assistant", assistant(f"{step.intro}\n\n<todos>\n{items}\n</todos>"))
        elif isinstance(step, Run):
            code, output, elapsed_ms = runs[step.filename]
            add("assistant", assistant(step.intro.format(**facts) + "\n\n" +
                                       code_block(step.filename, step.title, code)))
            result = {
                "content_type": "result_execute_python",
                "status": "success",
                "title": step.title,
                "code": code,
                "filename": step.filename,
                "output": output,  # the result text; the tool stores it as the backend does
                "elapsed_ms": elapsed_ms,
                "notes": [{"type": t, "text": x.format(**facts)} for t, x in step.notes],
                "chart_review": None,
                "exit_code": 0,
                "version": 1,
            }
            if step.review:
                result["review"] = step.review  # the tool's: the review's description
            add("result", result)
        elif isinstance(step, Done):
            add("assistant", assistant(done_block(step, facts)))
            add("system", system_done())
    # Files in the order the session wrote them.
    return {"session": {"name": doc.name, "prompt": doc.prompt, "status": "done"},
            "steps": steps, "files": files}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, default=ROOT / "resources" / "sample_sessions")
    parser.add_argument("--finisher", type=Path,
                        default=ROOT / "build" / "bin" / "sample_sessions_finish")
    parser.add_argument("--browser", default=os.environ.get("BROWSER_PATH", "/usr/bin/chromium"))
    args = parser.parse_args()
    if not args.finisher.exists():
        sys.exit(f"{args.finisher} is missing: build the project first")
    args.out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="sample-sessions-") as tmp:
        for doc in DOCUMENTS:
            draft = json.dumps(draft_document(doc, args.browser, Path(tmp)), ensure_ascii=False)
            target = args.out / doc.file_name
            subprocess.run([str(args.finisher), str(target)], input=draft.encode("utf-8"),
                           check=True)
            print(f"wrote {target} ({target.stat().st_size:,} bytes)", file=sys.stderr)


if __name__ == "__main__":
    main()
