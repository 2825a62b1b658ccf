// placeholder until the record store lands
