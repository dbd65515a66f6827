"""Every ticker's price over the year, rebased to 100, with the best and worst performer in front."""

import vexora.express as vx

from artifacts.load_stocks import load_prices
from artifacts.performance_metrics import performance


def display():
    prices = load_prices()
    ranked = performance(prices)
    best, worst = ranked["ticker"].iloc[0], ranked["ticker"].iloc[-1]

    first = prices.groupby("ticker")["close"].transform("first")
    prices["indexed"] = (prices["close"] / first * 100).round(2)
    # The two ends of the ranking in colour, the middle of the field in grey behind them.
    colours = {ticker: "#8b8d98" for ticker in ranked["ticker"]}
    colours[best], colours[worst] = "#55B685", "#DA5597"
    fig = vx.line(
        prices, x="date", y="indexed", color="ticker", color_discrete_map=colours,
        category_orders={"ticker": list(ranked["ticker"])},
        labels={"date": "Date", "indexed": "Price (start = 100)", "ticker": "Ticker"},
        title=f"2024 price trends: {best} best, {worst} worst",
    )
    fig.update_traces(opacity=0.45, line={"width": 1.5})
    fig.update_traces(opacity=1.0, line={"width": 3}, selector={"name": best})
    fig.update_traces(opacity=1.0, line={"width": 3}, selector={"name": worst})
    fig.add_hline(y=100, line_dash="dot")
    return fig
