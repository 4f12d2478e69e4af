"""The trading core's market-data sources (stand-in): the history source in
`qorvex.trader_core.data.sources`."""
