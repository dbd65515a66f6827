"""Volatility over time and risk against return, one chart each."""

import numpy as np
import vexora.express as vx

from artifacts.load_stocks import load_prices
from artifacts.volatility_analysis import daily_returns, volatility_table


def display():
    prices = load_prices()
    rolling = (daily_returns(prices).rolling(30).std() * np.sqrt(252) * 100).dropna()
    rolling = rolling.round(1).reset_index().melt(id_vars="date", var_name="ticker",
                                                 value_name="volatility")
    over_time = vx.line(
        rolling, x="date", y="volatility", color="ticker",
        labels={"date": "Date", "volatility": "30-day volatility (% a year)", "ticker": "Ticker"},
        title="Rolling 30-day volatility",
    )

    table = volatility_table(prices)
    risk_return = vx.scatter(
        table, x="annual_volatility_pct", y="return_pct", text="ticker",
        labels={"annual_volatility_pct": "Annual volatility (%)", "return_pct": "2024 return (%)"},
        title="Risk against return",
    )
    risk_return.update_traces(textposition="top center", marker={"size": 12})
    risk_return.add_hline(y=0, line_dash="dot")
    return [over_time, risk_return]
