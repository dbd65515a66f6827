"""How much each ticker moves: daily-return volatility, worst drawdown and return per unit of risk."""

import numpy as np
import pandas as pd

from artifacts.load_stocks import load_prices


def daily_returns(prices):
    wide = prices.pivot(index="date", columns="ticker", values="close")
    return wide.pct_change().dropna()


def volatility_table(prices):
    wide = prices.pivot(index="date", columns="ticker", values="close")
    returns = daily_returns(prices)
    drawdown = (wide / wide.cummax() - 1).min()
    table = pd.DataFrame({
        "annual_volatility_pct": (returns.std() * np.sqrt(252) * 100).round(1),
        "worst_day_pct": (returns.min() * 100).round(1),
        "best_day_pct": (returns.max() * 100).round(1),
        "max_drawdown_pct": (drawdown * 100).round(1),
        "return_pct": ((wide.iloc[-1] / wide.iloc[0] - 1) * 100).round(1),
    })
    table["return_per_risk"] = (table["return_pct"] / table["annual_volatility_pct"]).round(2)
    return table.sort_values("annual_volatility_pct", ascending=False).reset_index()


def display():
    return {"title": "Volatility and drawdown by ticker, 2024", "df": volatility_table(load_prices())}
