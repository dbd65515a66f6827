"""Each ticker's return over the year, ranked, with the best and worst performer marked."""

import pandas as pd

from artifacts.load_stocks import load_prices


def performance(prices):
    ordered = prices.sort_values("date")
    summary = ordered.groupby("ticker").agg(first_close=("close", "first"),
                                            last_close=("close", "last"),
                                            high=("close", "max"), low=("close", "min"))
    summary["return_pct"] = ((summary["last_close"] / summary["first_close"] - 1) * 100).round(1)
    summary = summary.sort_values("return_pct", ascending=False).reset_index()
    summary["rank"] = range(1, len(summary) + 1)
    summary["performer"] = ""
    summary.loc[summary.index[0], "performer"] = "best"
    summary.loc[summary.index[-1], "performer"] = "worst"
    return summary


def display():
    table = performance(load_prices())
    return {"title": "Return over 2024 by ticker", "df": table}
