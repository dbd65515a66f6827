"""A year of daily closing prices for five tickers, simulated with a seeded random walk."""

import numpy as np
import pandas as pd

# Ticker: (starting price, yearly drift, yearly volatility).
TICKERS = {
    "NRVA": (182.0, 0.32, 0.28),
    "QLTX": (64.5, 0.12, 0.22),
    "BRSK": (121.0, -0.18, 0.35),
    "HLMN": (45.2, 0.05, 0.16),
    "ZEPH": (310.0, 0.21, 0.42),
}


def load_prices(seed=7):
    """Business-day closes from 2 January to 31 December 2024; the same for the same seed."""
    rng = np.random.default_rng(seed)
    days = pd.bdate_range("2024-01-02", "2024-12-31")
    step = 1 / 252
    frames = []
    for ticker, (start, drift, vol) in TICKERS.items():
        shocks = rng.normal((drift - vol**2 / 2) * step, vol * np.sqrt(step), len(days) - 1)
        closes = start * np.exp(np.concatenate([[0.0], np.cumsum(shocks)]))
        frames.append(pd.DataFrame({"date": days, "ticker": ticker, "close": closes.round(2)}))
    return pd.concat(frames, ignore_index=True)


def display():
    prices = load_prices()
    overview = (
        prices.groupby("ticker", sort=False)
        .agg(trading_days=("close", "size"), first_close=("close", "first"),
             last_close=("close", "last"), low=("close", "min"), high=("close", "max"))
        .reset_index()
    )
    return {"title": f"{len(prices):,} daily closes, {prices['date'].min():%d %b %Y} to "
                     f"{prices['date'].max():%d %b %Y}",
            "df": overview}
