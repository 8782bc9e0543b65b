// One entry between the data's units and the standardised ones the fit
// works in, the same arithmetic wherever it is done: the two operations R
// would do, so that values match those of converting in R bit for bit.
#ifndef TULVANE_ENTRY_UNITS_H
#define TULVANE_ENTRY_UNITS_H

inline double standardised(double value, double location, double spread) {
  return (value - location) / spread;
}

inline double in_data_units(double value, double location, double spread) {
  return location + spread * value;
}

#endif
